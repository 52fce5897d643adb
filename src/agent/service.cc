#include "agent/service.h"

namespace qr::agent {

Error installService() { return Error("此平台暂不支持服务安装，请手动配置自启动"); }
Error uninstallService() { return Error("此平台暂不支持服务安装"); }
void showAccessCode(const std::string&) {}

}  // namespace qr::agent
