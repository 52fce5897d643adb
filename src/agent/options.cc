#include "agent/options.h"

#include "base/flags.h"

namespace qr::agent {

ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args) {
    flags::FlagSet fs(program);
    ParsedOptions out;
    Options& o = out.options;
    auto server = fs.stringFlag("server", defaultServer, "signaling server base URL");
    auto display = fs.intFlag("display", 0, "display index to capture (0 = primary)");
    auto fps = fs.intFlag("fps", 8, "capture frames per second", [](int64_t v) -> std::string {
        if (v > 1000000000) return "must be at most 1000000000";
        return {};
    });
    auto quality = fs.intFlag("quality", 55, "JPEG quality 1-100 (jpeg codec)");
    auto maxWidth =
        fs.intFlag("max-width", capture::kDefaultMaxWidth, "downscale frames wider than this");
    auto codec = fs.stringFlag("codec", "auto",
                               "视频编码: auto|h264|jpeg (h264=低延迟视频轨, jpeg=兼容兜底)");
    auto ffmpeg =
        fs.stringFlag("ffmpeg", "ffmpeg", "ffmpeg 可执行路径(非 macOS 的 H.264 编码经它, 免 cgo)");
    auto ffmpegEncoder = fs.stringFlag("ffmpeg-encoder", "libx264",
                                       "ffmpeg 视频编码器(如 libx264 软编 / h264_mf 硬编)");
    auto h264Backend = fs.stringFlag(
        "h264-backend", "auto",
        "H.264 back end: auto|vt|ffmpeg (vt=in-process libx264 with rate control, ffmpeg=ffmpeg "
        "child process; auto=vt where it can be created, else ffmpeg)",
        [](const std::string& v) -> std::string {
            if (v == "auto" || v == "vt" || v == "ffmpeg") return {};
            return "must be auto, vt or ffmpeg";
        });
    auto maxBitrate = fs.intFlag("max-bitrate", 20'000,
                                 "video bit rate ceiling in kbit/s (in-process H.264 back end)",
                                 [](int64_t v) -> std::string {
                                     if (v < 150) return "must be at least 150";
                                     if (v > 1'000'000) return "must be at most 1000000";
                                     return {};
                                 });
    auto consent = fs.stringFlag(
        "consent", "auto", "连接授权: auto|prompt|allow (auto=临时救急弹框同意/长期托管免确认)",
        [](const std::string& v) -> std::string {
            if (v == "auto" || v == "prompt" || v == "allow") return {};
            return "must be auto, prompt or allow";
        });
    auto allow =
        fs.stringFlag("allow", "view,control,clipboard,files,shell",
                      "授予能力(逗号分隔): view,control,clipboard,files,shell(shell=允许执行命令, "
                      "供运维台/AI 助手诊断修复)");
    auto recvDir =
        fs.stringFlag("recv-dir", "", "接收文件保存目录(默认 ~/QuorvaleRemote-Received)");
    auto pullDir = fs.stringFlag("pull-dir", "",
                                 "允许被拉取的目录(为空则禁止拉取; 限定在此目录内防任意文件读取)");
    auto record = fs.stringFlag(
        "record", "",
        "会话录制目录(设置后每次连接录制 H.264 到 .h264 文件, 供合规留存; 仅 h264 编码)");
    auto hosting =
        fs.boolFlag("hosting", false,
                    "长期托管模式：稳定 ID + 固定密码，出现在运维控制台设备清单，可无人值守连入");
    auto name = fs.stringFlag("name", "", "设备名（托管模式，默认取主机名）");
    auto id = fs.stringFlag("id", "", "稳定会话/设备 ID（托管模式，默认持久化随机生成）");
    auto password = fs.stringFlag("password", "", "固定会话密码（托管模式，默认持久化随机生成）");
    auto twoFactor = fs.boolFlag(
        "2fa", false,
        "托管模式启用 TOTP 双因子(连接需动态验证码, 首次打印二维码/密钥用身份验证器登记)");
    auto install = fs.boolFlag("install", false, "安装为后台服务并开机自启（托管模式）");
    auto uninstall = fs.boolFlag("uninstall", false, "卸载后台服务");

    auto parsed = fs.parse(args);
    if (parsed.outcome == flags::FlagSet::Outcome::Help) {
        out.outcome = ParsedOptions::Outcome::Exit;
        out.status = 0;
        out.stderrText = fs.usage();
        return out;
    }
    if (parsed.outcome == flags::FlagSet::Outcome::Error) {
        out.outcome = ParsedOptions::Outcome::Exit;
        out.status = 2;
        out.stderrText = parsed.message + "\n" + fs.usage();
        return out;
    }
    o.server = *server;
    o.display = *display;
    o.fps = *fps;
    o.quality = *quality;
    o.maxWidth = *maxWidth;
    o.codec = *codec;
    o.ffmpeg = *ffmpeg;
    o.ffmpegEncoder = *ffmpegEncoder;
    o.h264Backend = *h264Backend;
    o.maxBitrateKbps = *maxBitrate;
    o.consent = *consent;
    o.allow = *allow;
    o.recvDir = *recvDir;
    o.pullDir = *pullDir;
    o.record = *record;
    o.hosting = *hosting;
    o.name = *name;
    o.id = *id;
    o.password = *password;
    o.twoFactor = *twoFactor;
    o.install = *install;
    o.uninstall = *uninstall;
    return out;
}

}  // namespace qr::agent
