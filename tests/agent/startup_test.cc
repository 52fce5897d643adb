// Start-up's decisions, with the platform replaced.
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/compose.h"
#include "base/log.h"
#include "capture/desktop_grabber.h"

using namespace qr::agent;

namespace {

// A desktop of two displays that never captures.
struct TwoDisplays : qr::capture::Grabber {
    qr::capture::Rect bounds(int64_t) override { return {}; }
    qr::Result<qr::capture::FramePtr> grab(int64_t) override { return qr::Error("not here"); }
    int64_t numDisplays() override { return 2; }
};

struct Run {
    Prepared prepared;
    AgentConfig& a = prepared.config;
    std::vector<std::string> logs;
    std::vector<std::string> calls;
};

// Parses `args`, runs prepare() with a platform that records what it is asked.
std::unique_ptr<Run> prepareWith(const std::vector<std::string>& args, bool ffmpegRuns = false,
                                 const std::function<void(Platform&)>& tweak = {}) {
    auto r = std::make_unique<Run>();
    auto parsed = parseOptions("prog", args);
    EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.stderrText;
    Platform p = defaultPlatform();
    p.fetchICE = [&](const std::string& s) -> qr::Result<std::vector<qr::rtc::IceServer>> {
        r->calls.push_back("fetchICE " + s);
        return qr::Error("no route");
    };
    p.makeGrabber = [](qr::capture::AgentMode) { return std::make_shared<TwoDisplays>(); };
    p.resolveFFmpeg = [&](const std::string& f) {
        r->calls.push_back("resolveFFmpeg " + f);
        return "/opt/" + f;
    };
    p.ffmpegAvailable = [&, ffmpegRuns](const std::string& bin) {
        r->calls.push_back("ffmpegAvailable " + bin);
        return ffmpegRuns;
    };
    // No in-process encoder unless a test says so: the codec follows ffmpegRuns.
    p.inProcessEncoder = [] { return false; };
    p.hostname = [] { return std::string("host-1"); };
    if (tweak) tweak(p);
    qr::log::Capture cap([&](std::string_view l) { r->logs.emplace_back(l); });
    r->prepared = prepare(parsed.options, p);
    EXPECT_EQ(r->prepared.exitStatus, -1);
    return r;
}

bool hasLog(const Run& r, const std::string& line) {
    return std::find(r.logs.begin(), r.logs.end(), line + "\n") != r.logs.end();
}

TEST(Startup, FrameRate) {
    struct C {
        const char* fps;
        int64_t want, gap;
    };
    for (C c : {C{"0", 1, 1000000000}, C{"-5", 1, 1000000000}, C{"3", 3, 333333333},
                C{"8", 8, 125000000}, C{"1000000000", 1000000000, 1}}) {
        auto r = prepareWith({"-fps", c.fps});
        EXPECT_EQ(r->a.fps, c.want) << c.fps;
        EXPECT_EQ(r->a.frameGap.count(), c.gap) << c.fps;
    }
}

TEST(Startup, CodecDecision) {
    struct C {
        const char* codec;
        const char* backendFlag;
        bool encoder;  // the in-process encoder can be created
        bool ffmpeg;
        const char* want;
        const char* backend;
        bool warned;
        bool probedEncoder;
        bool probedFFmpeg;
        const char* forcedWarning;
    };
    const char* noVt = "warning: -h264-backend vt: the in-process H.264 encoder cannot be created";
    const char* noFF = "warning: -h264-backend ffmpeg: /opt/ff does not run";
    const C cases[] = {
        {"auto", "auto", false, false, "jpeg", "", false, true, true, nullptr},
        {"h264", "auto", false, false, "jpeg", "", true, true, true, nullptr},
        {"JPEG", "auto", false, false, "jpeg", "", false, true, true, nullptr},
        {"jpeg", "auto", true, true, "jpeg", "", false, false, false, nullptr},
        {"auto", "auto", false, true, "h264", "ffmpeg", false, true, true, nullptr},
        {"JPEG", "auto", false, true, "h264", "ffmpeg", false, true, true, nullptr},
        // Where the encoder opens, auto picks it and ffmpeg is not probed.
        {"auto", "auto", true, true, "h264", "vt", false, true, false, nullptr},
        {"h264", "auto", true, false, "h264", "vt", false, true, false, nullptr},
        // A forced back end is the only one tried.
        {"auto", "ffmpeg", true, true, "h264", "ffmpeg", false, false, true, nullptr},
        {"h264", "ffmpeg", true, false, "jpeg", "", true, false, true, noFF},
        {"auto", "vt", true, true, "h264", "vt", false, true, false, nullptr},
        {"auto", "vt", false, true, "jpeg", "", false, true, false, noVt},
        {"jpeg", "vt", true, true, "jpeg", "", false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.codec) + " " + c.backendFlag +
                                 (c.encoder ? " encoder" : "") + (c.ffmpeg ? " ffmpeg" : "");
        bool probedEncoder = false;
        auto r = prepareWith({"-codec", c.codec, "-ffmpeg", "ff", "-h264-backend", c.backendFlag},
                             c.ffmpeg, [&](Platform& p) {
                                 p.inProcessEncoder = [&, opens = c.encoder] {
                                     probedEncoder = true;
                                     return opens;
                                 };
                             });
        EXPECT_EQ(qr::session::codecName(r->a.codec), c.want) << name;
        EXPECT_EQ(qr::session::backendName(r->a.h264Backend), c.backend) << name;
        EXPECT_EQ(r->a.ffmpegBin, "/opt/ff");
        EXPECT_EQ(
            hasLog(*r, "H.264 unavailable (no VideoToolbox, no ffmpeg), falling back to jpeg"),
            c.warned)
            << name;
        bool probed = std::find(r->calls.begin(), r->calls.end(), "ffmpegAvailable /opt/ff") !=
                      r->calls.end();
        EXPECT_EQ(probed, c.probedFFmpeg) << name;
        EXPECT_EQ(probedEncoder, c.probedEncoder) << name;
        EXPECT_TRUE(
            hasLog(*r, std::string("video codec: ") + c.want + " (backend=" + c.backend + ")"))
            << name;
        for (const char* w : {noVt, noFF})
            EXPECT_EQ(hasLog(*r, w), c.forcedWarning == w) << name << ": " << w;
    }
}

TEST(Startup, BitrateCeiling) {
    EXPECT_EQ(prepareWith({})->a.maxBitrate, 20'000'000);
    EXPECT_EQ(prepareWith({"-max-bitrate", "4000"})->a.maxBitrate, 4'000'000);
    EXPECT_EQ(prepareWith({"-max-bitrate", "150"})->a.maxBitrate, 150'000);
}

TEST(Startup, ConsentAndCapabilities) {
    auto r = prepareWith({"-allow", " control , files ,,bogus,Shell"});
    EXPECT_TRUE(r->a.caps.control);
    EXPECT_TRUE(r->a.caps.files);
    EXPECT_FALSE(r->a.caps.clipboard);
    EXPECT_FALSE(r->a.caps.shell);
    EXPECT_EQ(r->a.consentMode, qr::consent::ConsentMode::Prompt);
    auto none = prepareWith({"-allow=", "-consent", "allow"});
    EXPECT_FALSE(none->a.caps.control || none->a.caps.files || none->a.caps.clipboard ||
                 none->a.caps.shell);
    EXPECT_EQ(none->a.consentMode, qr::consent::ConsentMode::Allow);
    auto all = prepareWith({});
    EXPECT_TRUE(all->a.caps.control && all->a.caps.files && all->a.caps.clipboard &&
                all->a.caps.shell);
}

TEST(Startup, IceFallbackDisplaysAndRecordWarning) {
    auto r = prepareWith({"-server", "http://s/", "-record", "/tmp/r", "-display", "7"});
    ASSERT_EQ(r->a.ice.size(), 1u);
    EXPECT_EQ(r->a.ice[0].urls, std::vector<std::string>{fallbackStunURL});
    EXPECT_TRUE(std::string(fallbackStunURL).starts_with("stun:"));
    EXPECT_TRUE(std::string(fallbackStunURL).ends_with(":19302"));
    // A name that can resolve: none of the TLDs reserved never to (RFC 2606, 6761).
    std::string host = std::string(fallbackStunURL).substr(5);
    host = host.substr(0, host.rfind(':'));
    for (const char* reserved : {".example", ".invalid", ".test", ".localhost", ".local"})
        EXPECT_FALSE(host.ends_with(reserved)) << fallbackStunURL;
    EXPECT_TRUE(r->a.ice[0].username.empty());
    EXPECT_TRUE(
        hasLog(*r, "warning: could not fetch ICE config (no route), falling back to public STUN"));
    EXPECT_TRUE(hasLog(*r, "displays available: 2"));
    ASSERT_TRUE(r->prepared.grabber);
    EXPECT_EQ(r->prepared.grabber->numDisplays(), 2);
    EXPECT_TRUE(hasLog(*r, "warning: -record 仅在 h264 编码下生效, 当前 codec=jpeg, 将不录制"));
    EXPECT_EQ(r->a.recordDir, "/tmp/r");
    EXPECT_EQ(r->a.serverBase, "http://s/");
    EXPECT_EQ(r->a.display, 7);
    EXPECT_EQ(r->calls.front(), "fetchICE http://s/");
    // One-off mode: a fresh 9-digit code, nothing else of the identity.
    EXPECT_EQ(r->a.accessCode.size(), 9u);
    EXPECT_TRUE(r->a.password.empty() && r->a.name.empty() && r->a.totpSecret.empty());
    EXPECT_FALSE(r->a.hosting);
}

// A HOME of its own for the hosting identity, removed at the end.
struct TempHome {
    std::filesystem::path dir;
    explicit TempHome(const std::string& tag) {
        dir = std::filesystem::temp_directory_path() /
              ("qr-startup-" + tag + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~TempHome() { std::filesystem::remove_all(dir); }
    std::filesystem::path state() const { return dir / ".config" / "quorvale-remote"; }
};

size_t countPrefix(const Run& r, const std::string& prefix) {
    return std::count_if(r.logs.begin(), r.logs.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(Startup, WarnsWhenTheDevicePasswordWouldTravelInClear) {
    TempHome home("clear");
    struct C {
        std::vector<std::string> args;
        const char* shown;  // the server as the warning shows it; nullptr: no warning
    };
    const C cases[] = {
        {{"-hosting", "-server", "http://signal.example.com"}, "http://signal.example.com"},
        {{"-hosting", "-server", "HTTP://192.168.1.10:8080/base/"},
         "HTTP://192.168.1.10:8080/base/"},
        {{"-hosting", "-server", "http://alice:s3cretPW@10.0.0.5:8080/x"},
         "http://***@10.0.0.5:8080/x"},
        {{"-hosting", "-server", "ws://signal.example.com"}, "ws://signal.example.com"},
        {{"-hosting", "-server", "https://signal.example.com"}, nullptr},
        {{"-hosting", "-server", "https://alice:pw@signal.example.com"}, nullptr},
        {{"-hosting", "-server", "http://127.0.0.1:8080"}, nullptr},
        {{"-hosting", "-server", "http://127.9.9.9"}, nullptr},
        {{"-hosting", "-server", "http://localhost:1"}, nullptr},
        {{"-hosting", "-server", "http://LocalHost"}, nullptr},
        {{"-hosting", "-server", "http://[::1]:8080"}, nullptr},
        {{"-hosting", "-server", "http://[::ffff:127.0.0.1]/"}, nullptr},
        {{"-hosting", "-server", "http://bob@localhost./"}, nullptr},
        {{"-hosting", "-server", "http://[2001:db8::1]:8080"}, "http://[2001:db8::1]:8080"},
        {{"-hosting", "-server", "http://127.0.0.1.example.com/a b"},
         "http://127.0.0.1.example.com/a b"},
        {{"-hosting"}, nullptr},                              // the default server
        {{"-server", "http://signal.example.com"}, nullptr},  // one-off mode sends no password
    };
    for (const auto& c : cases) {
        auto r = prepareWith(c.args);
        std::string args;
        for (auto& a : c.args) args += a + " ";
        if (c.shown) {
            EXPECT_TRUE(hasLog(*r, std::string("warning: signaling server ") + c.shown +
                                       " is not encrypted; the device password is sent in clear"))
                << args;
        }
        EXPECT_EQ(countPrefix(*r, "warning: signaling server "), c.shown ? 1u : 0u) << args;
        for (auto& l : r->logs) EXPECT_EQ(l.find("s3cretPW"), std::string::npos) << l;
    }
}

TEST(Startup, WarnsOfATotpSecretThatIsNotBase32AndKeepsIt) {
    TempHome home("totp");
    std::filesystem::create_directories(home.state());
    struct C {
        const char* stored;
        bool warned;
    } cases[] = {{"not base32!", true},
                 {"GEZDGNB1", true},
                 {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", false},
                 {"gezdgnbvgy3tqojq", false}};
    for (const auto& c : cases) {
        std::ofstream(home.state() / "device-totp") << c.stored;
        auto r = prepareWith({"-hosting", "-2fa"});
        EXPECT_EQ(r->a.totpSecret, c.stored);
        EXPECT_EQ(hasLog(*r, "warning: device-totp is not valid Base32: no codes are sent"),
                  c.warned)
            << c.stored;
        Options o;
        o.server = "https://s";
        Platform p = defaultPlatform();
        p.hostname = [] { return std::string("h"); };
        EXPECT_NE(banner(r->a, o, p).find(std::string("手动登记密钥: ") + c.stored + "\n"),
                  std::string::npos);
    }
}

TEST(Startup, DisplayCountFromTheDesktop) {
    // No compositor behind WAYLAND_DISPLAY: no displays, and a grab says so.
    std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("qr-runtime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-nope", 1);
    auto r =
        prepareWith({}, false, [](Platform& p) { p.makeGrabber = defaultPlatform().makeGrabber; });
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
    EXPECT_TRUE(hasLog(*r,
                       "warning: no displays detected (screen asleep or Screen Recording not "
                       "granted) — will keep trying"));
    EXPECT_EQ(countPrefix(*r, "displays available: "), 0u);
    ASSERT_TRUE(r->prepared.grabber);
    auto shot = r->prepared.grabber->grab(0);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().text(), qr::capture::kNoDisplaysText);

    auto two = prepareWith({});
    EXPECT_TRUE(hasLog(*two, "displays available: 2"));
    EXPECT_EQ(countPrefix(*two, "warning: no displays"), 0u);
}

TEST(Startup, TheIceFetchErrorIsEscapedAndCut) {
    struct C {
        std::string error;
        std::string shown;
    } cases[] = {
        {"json: bad\n2026/01/01 00:00:00 FAKE\x1b[0m\r",
         "json: bad\\n2026/01/01 00:00:00 FAKE\\x1b[0m\\r"},
        {std::string(1500, 'e'), std::string(1024, 'e') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        auto r = prepareWith({}, false, [&](Platform& p) {
            p.fetchICE = [&](const std::string&) -> qr::Result<std::vector<qr::rtc::IceServer>> {
                return qr::Error(c.error);
            };
        });
        EXPECT_TRUE(hasLog(*r, "warning: could not fetch ICE config (" + c.shown +
                                   "), falling back to public STUN"))
            << c.shown;
    }
}

TEST(Startup, HostingIdentityUsesOptionsAndTheStore) {
    namespace fs = std::filesystem;
    fs::path home = fs::temp_directory_path() / ("qr-startup-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto r = prepareWith({"-hosting", "-id", "OPT-ID", "-2fa"});
    EXPECT_EQ(r->a.accessCode, "OPT-ID");
    EXPECT_EQ(r->a.password.size(), 12u);
    EXPECT_EQ(r->a.name, "host-1");
    EXPECT_EQ(r->a.totpSecret.size(), 32u);
    EXPECT_EQ(r->a.consentMode, qr::consent::ConsentMode::Allow);
    EXPECT_TRUE(fs::exists(home / ".config/quorvale-remote/device-id"));
    auto again = prepareWith({"-hosting", "-password", "pw", "-name", "desk"});
    EXPECT_EQ(again->a.password, "pw");
    EXPECT_EQ(again->a.name, "desk");
    EXPECT_EQ(again->a.accessCode.size(), 9u);  // the stored ID now
    EXPECT_TRUE(again->a.totpSecret.empty());
    fs::remove_all(home);
}

TEST(Startup, TheFileTransferStateFromTheOptions) {
    TempHome home("files");
    Options o;
    o.pullDir = "/srv/./share/";
    Services a = makeServices(o, std::make_shared<TwoDisplays>());
    ASSERT_TRUE(a.fx);
    EXPECT_EQ(a.fx->recvDir(), (home.dir / "QuorvaleRemote-Received").string());
    EXPECT_EQ(a.fx->pullDir(), "/srv/share");
    // The peer session's file reset abandons the upload in progress.
    a.fx->beginRecv("part.bin", 10);
    a.fx->writeChunk("12345");
    ViewerSlot viewer;
    qr::session::Deps deps = peerDeps(AgentConfig{}, a, viewer);
    ASSERT_TRUE(deps.files);
    ASSERT_TRUE(deps.h264Loop);
    ASSERT_TRUE(deps.vp8Loop);
    deps.files->reset();
    EXPECT_EQ(a.fx->endRecv().text(), "没有进行中的接收(begin 被拒或重复 end)");
    // Nothing of the abandoned upload is left: not under its name, not as the
    // hidden file it was received into.
    EXPECT_TRUE(std::filesystem::is_empty(home.dir / "QuorvaleRemote-Received"));

    o.recvDir = (home.dir / "in").string();
    o.pullDir = "";
    Services b = makeServices(o, std::make_shared<TwoDisplays>());
    EXPECT_EQ(b.fx->recvDir(), o.recvDir);
    EXPECT_EQ(b.fx->pullDir(), "");
}

TEST(Startup, WithoutAHomeUploadsGoUnderTheWorkingDirectory) {
    TempHome home("nohome");
    ::unsetenv("HOME");
    auto fx = qr::files::newFileXfer("", "");
    EXPECT_EQ(fx->recvDir(), "QuorvaleRemote-Received");
    ::setenv("HOME", home.dir.c_str(), 1);
}

// This build's platform: Debian's ffmpeg found and probed for real, and the
// in-process encoder (libx264) opens.
TEST(Startup, DefaultPlatformFFmpegAndEncoder) {
    Platform p = defaultPlatform();
    EXPECT_EQ(p.resolveFFmpeg("ffmpeg"), "ffmpeg");
    EXPECT_EQ(p.resolveFFmpeg(""), "ffmpeg");
    EXPECT_EQ(p.resolveFFmpeg("/opt/ff"), "/opt/ff");
    EXPECT_TRUE(p.ffmpegAvailable("ffmpeg"));
    EXPECT_FALSE(p.ffmpegAvailable("/nonexistent/ffmpeg"));
    EXPECT_TRUE(p.inProcessEncoder());
}

}  // namespace
