#include "signal/ice.h"

#include "signal/msg.h"

namespace qr::signal {

Result<std::vector<rtc::IceServer>> iceFromBody(std::string_view body) {
    auto cfg = json::decode<ICEConfig>(body);
    if (!cfg) return cfg.error();
    std::vector<rtc::IceServer> out;
    for (const auto& s : cfg->ICEServers) {
        rtc::IceServer e;
        e.urls = s.URLs;
        if (!s.Username.empty()) {
            e.username = s.Username;
            e.credential = s.Credential;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qr::signal
