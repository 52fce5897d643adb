#include "agent/startup.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/compose.h"
#include "agent/service.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/desktop_grabber.h"
#include "identity/random.h"
#include "identity/state_dir.h"
#include "identity/store.h"
#include "net/proxy.h"
#include "net/url.h"
#include "signal/fetch_ice.h"
#include "totp/totp.h"
#include "video/encoder.h"
#include "video/ffmpeg_program.h"

namespace qr::agent {
namespace {

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

std::string hostnameOrEmpty() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

void writeStdout(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool sendsInClear(const std::string& server) {
    // Read from the text as written, so that a URL the session's dial will
    // refuse or repair is still judged by its scheme and host.
    size_t sep = server.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = server.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "ws") return false;
    std::string_view authority = std::string_view(server).substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos
                                                                       : host.find(']') - 1);
    } else {
        host = host.substr(0, host.rfind(':'));
    }
    std::string h(host);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h.ends_with('.')) h.pop_back();  // a fully qualified "localhost."
    return !net::isLoopbackHost(h);
}

Platform defaultPlatform() {
    Platform p;
    p.installService = installService;
    p.uninstallService = uninstallService;
    p.showAccessCode = showAccessCode;
    p.hostname = hostnameOrEmpty;
    p.fetchICE = [](const std::string& server) { return signal::fetchICE(server); };
    p.makeGrabber = [](capture::AgentMode mode) {
        return std::shared_ptr<capture::Grabber>(
            capture::makeDesktopGrabber(mode, capture::portalTokenFile(identity::stateDir())));
    };
    p.resolveFFmpeg = [](const std::string& name) { return video::resolveFFmpeg(name); };
    p.ffmpegAvailable = [](const std::string& bin) { return video::ffmpegAvailable(bin); };
    p.inProcessEncoder = vencode::available;
    p.sleepBetweenSessions = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
    return p;
}

std::string banner(const AgentConfig& a, const Options& o, const Platform& p) {
    std::string b;
    const std::string rule = "========================================\n";
    if (a.hosting) {
        b += rule;
        b += "  Quorvale远程助手 — 长期托管模式\n";
        b += "  设备名 : " + a.name + "\n";
        b += "  设备 ID: " + a.accessCode + "\n";
        b += "  固定密码: " + a.password + "\n";
        b += "  控制台 : " + std::string(text::trimTrailingSlashes(o.server)) + "/console.html\n";
        if (!a.totpSecret.empty()) {
            std::string host = p.hostname ? p.hostname() : std::string();
            b += "  ── 双因子(2FA)已启用 ──\n";
            b += "  用身份验证器扫码或手动登记密钥: " + a.totpSecret + "\n";
            b += "  otpauth URI: " + totp::URI(a.totpSecret, host, "Quorvale远程助手") + "\n";
            b += "  连接时除密码外还需输入 6 位动态验证码。\n";
        }
        b += "  运维人员可从控制台随时无人值守连入本机。\n";
        b += rule;
    } else {
        b += rule;
        b += "  Quorvale远程助手 — 远程协助已就绪\n";
        b += "\n";
        b += "      远程接入码 :  " + a.accessCode + "\n";
        b += "\n";
        b += "  请把上面这串【远程接入码】报给我们的运维/客服人员。\n";
        b += "  对方发起连接后，本机会弹出授权提示，你点【接受】即可开始协助。\n";
        b += "  用完直接关闭本窗口即可，本程序不安装、不留后台。\n";
        b += rule;
    }
    return b;
}

Prepared prepare(const Options& o, Platform& p) {
    Prepared out;
    AgentConfig& a = out.config;
    // Service options.
    if (o.install) {
        if (auto err = p.installService()) log::fatal("安装服务失败: " + err.text());
        writeStdout("✓ 已安装为后台服务并设为开机自启。\n");
        out.exitStatus = 0;
        return out;
    }
    if (o.uninstall) {
        if (auto err = p.uninstallService()) log::fatal("卸载服务失败: " + err.text());
        writeStdout("✓ 已卸载后台服务。\n");
        out.exitStatus = 0;
        return out;
    }

    // Identity.
    if (o.hosting) {
        a.accessCode = firstNonEmpty(
            o.id, identity::loadOrCreate("device-id", [] { return identity::randDigits(9); }));
        a.password = firstNonEmpty(o.password, identity::loadOrCreate("device-pass", [] {
                                       return identity::randAlnum(12);
                                   }));
        a.name = !o.name.empty() ? o.name : p.hostname();
        if (o.twoFactor) a.totpSecret = identity::loadOrCreate("device-totp", totp::NewSecret);
    } else {
        a.accessCode = identity::randDigits(9);
    }
    a.hosting = o.hosting;

    if (o.hosting && !a.totpSecret.empty() && totp::Now(a.totpSecret).empty())
        log::line("warning: device-totp is not valid Base32: no codes are sent");
    if (o.hosting && sendsInClear(o.server))
        log::printf(
            "warning: signaling server {} is not encrypted; the device password is sent in clear",
            text::logSafe(net::redactUrl(o.server)));

    // ICE servers, once per process.
    auto ice = p.fetchICE(o.server);
    if (ice) {
        a.ice = *ice;
    } else {
        log::line("warning: could not fetch ICE config (" + text::logSafe(ice.error().text()) +
                  "), falling back to public STUN");
        a.ice = {rtc::IceServer{{fallbackStunURL}, {}, {}}};
    }

    // Displays.
    std::shared_ptr<capture::Grabber> grabber =
        p.makeGrabber(o.hosting ? capture::AgentMode::Hosting : capture::AgentMode::OneOff);
    int64_t n = grabber->numDisplays();
    if (n <= 0) {
        log::line(
            "warning: no displays detected (screen asleep or Screen Recording not granted) — will "
            "keep trying");
    } else {
        log::printf("displays available: {}", n);
    }

    // ffmpeg and the codec.
    a.ffmpegBin = p.resolveFFmpeg(o.ffmpeg);
    a.ffmpegEncoder = o.ffmpegEncoder;
    a.codec = session::Codec::Jpeg;
    a.h264Backend = session::H264Backend::None;
    if (o.codec != "jpeg") {
        // "auto" tries the in-process encoder, then ffmpeg; a forced back end
        // is the only one tried.
        const bool tryVt = o.h264Backend != "ffmpeg", tryFFmpeg = o.h264Backend != "vt";
        if (tryVt && p.inProcessEncoder()) {
            a.h264Backend = session::H264Backend::InProcess;
        } else if (tryFFmpeg && p.ffmpegAvailable(a.ffmpegBin)) {
            a.h264Backend = session::H264Backend::FFmpeg;
        }
        if (a.h264Backend == session::H264Backend::None && o.h264Backend == "vt")
            log::line("warning: -h264-backend vt: the in-process H.264 encoder cannot be created");
        if (a.h264Backend == session::H264Backend::None && o.h264Backend == "ffmpeg")
            log::printf("warning: -h264-backend ffmpeg: {} does not run",
                        text::logSafe(a.ffmpegBin));
        if (a.h264Backend != session::H264Backend::None) {
            a.codec = session::Codec::H264;
        } else if (o.codec == "h264") {
            log::line("H.264 unavailable (no VideoToolbox, no ffmpeg), falling back to jpeg");
        }
    }
    log::printf("video codec: {} (backend={})", session::codecName(a.codec),
                session::backendName(a.h264Backend));
    if (!o.record.empty() && a.codec != session::Codec::H264)
        log::printf("warning: -record 仅在 h264 编码下生效, 当前 codec={}, 将不录制",
                    session::codecName(a.codec));

    // Consent mode and capabilities.
    a.consentMode = consent::consentModeFromName(
        o.consent == "auto" ? (o.hosting ? "allow" : "prompt") : o.consent);
    for (const auto& piece : text::split(o.allow, ',')) {
        std::string_view cap = text::trimSpace(piece);
        if (cap == "control") a.caps.control = true;
        if (cap == "clipboard") a.caps.clipboard = true;
        if (cap == "files") a.caps.files = true;
        if (cap == "shell") a.caps.shell = true;
    }

    // Capture settings.
    a.serverBase = o.server;
    out.grabber = grabber;
    a.display = o.display;
    a.fps = o.fps < 1 ? 1 : o.fps;
    a.frameGap = std::chrono::nanoseconds(1'000'000'000 / a.fps);
    a.quality = o.quality;
    a.maxWidth = o.maxWidth;
    a.maxBitrate = o.maxBitrateKbps * 1000;
    a.recordDir = o.record;
    return out;
}

void sessionLoop(Agent& a, Platform& p, int rounds) {
    for (int i = 0; rounds < 0 || i < rounds; ++i) {
        Error err = a.run();
        if (!err) continue;  // should not happen: start the next session at once
        log::line("session ended: " + text::logSafe(err.text()) + " — reconnecting in 3s");
        p.sleepBetweenSessions();
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseOptions(argc > 0 ? argv[0] : "quorvale-remote", args);
    if (parsed.outcome == ParsedOptions::Outcome::Exit) {
        std::fwrite(parsed.stderrText.data(), 1, parsed.stderrText.size(), stderr);
        return parsed.status;
    }
    const Options& o = parsed.options;
    Platform p = defaultPlatform();
    Prepared prepared = prepare(o, p);
    if (prepared.exitStatus >= 0) return prepared.exitStatus;
    Program program(std::move(prepared), o);
    writeStdout(banner(program.agent().config(), o, p));
    if (!o.hosting) program.showAccessCode(p.showAccessCode);
    program.runSessions(p);
    return 0;
}

}  // namespace qr::agent
