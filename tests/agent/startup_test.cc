// Start-up's decisions, with the platform replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/startup.h"
#include "base/log.h"

using namespace qr::agent;

namespace {

// A desktop of two displays that never captures.
struct TwoDisplays : qr::capture::Grabber {
    qr::capture::Rect bounds(int64_t) override { return {}; }
    qr::Result<qr::capture::FramePtr> grab(int64_t) override { return qr::Error("not here"); }
    int64_t numDisplays() override { return 2; }
};

struct Run {
    Agent a;
    std::vector<std::string> logs;
    std::vector<std::string> calls;
};

// Parses `args`, runs prepare() with a platform that records what it is asked.
std::unique_ptr<Run> prepareWith(const std::vector<std::string>& args, bool ffmpegRuns = false) {
    auto r = std::make_unique<Run>();
    auto parsed = parseOptions("prog", args);
    EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.stderrText;
    Platform p = defaultPlatform();
    p.fetchICE = [&](const std::string& s) -> qr::Result<std::vector<qr::rtc::IceServer>> {
        r->calls.push_back("fetchICE " + s);
        return qr::Error("no route");
    };
    p.makeGrabber = [] { return std::make_shared<TwoDisplays>(); };
    p.resolveFFmpeg = [&](const std::string& f) {
        r->calls.push_back("resolveFFmpeg " + f);
        return "/opt/" + f;
    };
    p.ffmpegAvailable = [&, ffmpegRuns](const std::string& bin) {
        r->calls.push_back("ffmpegAvailable " + bin);
        return ffmpegRuns;
    };
    p.hostname = [] { return std::string("host-1"); };
    p.createServices = [&](Agent&, const Options&) { r->calls.push_back("createServices"); };
    qr::log::Capture cap([&](std::string_view l) { r->logs.emplace_back(l); });
    EXPECT_EQ(prepare(parsed.options, r->a, p), -1);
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
    for (C c : {C{"0", 1, 1000000000}, C{"-5", 1, 1000000000}, C{"3", 3, 333333333}, C{"8", 8, 125000000},
                C{"1000000000", 1000000000, 1}}) {
        auto r = prepareWith({"-fps", c.fps});
        EXPECT_EQ(r->a.fps, c.want) << c.fps;
        EXPECT_EQ(r->a.frameGap, c.gap) << c.fps;
    }
}

TEST(Startup, CodecDecision) {
    struct C {
        const char* codec;
        bool ffmpeg;
        const char* want;
        const char* backend;
        bool warned;
        bool probed;
    };
    const C cases[] = {
        {"auto", false, "jpeg", "", false, true},  {"h264", false, "jpeg", "", true, true},
        {"JPEG", false, "jpeg", "", false, true},  {"jpeg", true, "jpeg", "", false, false},
        {"auto", true, "h264", "ffmpeg", false, true}, {"JPEG", true, "h264", "ffmpeg", false, true},
    };
    for (const auto& c : cases) {
        auto r = prepareWith({"-codec", c.codec, "-ffmpeg", "ff"}, c.ffmpeg);
        EXPECT_EQ(r->a.codec, c.want) << c.codec;
        EXPECT_EQ(r->a.h264Backend, c.backend) << c.codec;
        EXPECT_EQ(r->a.ffmpegBin, "/opt/ff");
        EXPECT_EQ(hasLog(*r, "H.264 unavailable (no VideoToolbox, no ffmpeg), falling back to jpeg"), c.warned) << c.codec;
        bool probed = std::find(r->calls.begin(), r->calls.end(), "ffmpegAvailable /opt/ff") != r->calls.end();
        EXPECT_EQ(probed, c.probed) << c.codec;
        EXPECT_TRUE(hasLog(*r, std::string("video codec: ") + c.want + " (backend=" + c.backend + ")")) << c.codec;
    }
}

TEST(Startup, ConsentAndCapabilities) {
    auto r = prepareWith({"-allow", " control , files ,,bogus,Shell"});
    EXPECT_TRUE(r->a.allowControl);
    EXPECT_TRUE(r->a.allowFiles);
    EXPECT_FALSE(r->a.allowClipboard);
    EXPECT_FALSE(r->a.allowShell);
    EXPECT_EQ(r->a.consentMode, "prompt");
    auto none = prepareWith({"-allow=", "-consent", "allow"});
    EXPECT_FALSE(none->a.allowControl || none->a.allowFiles || none->a.allowClipboard || none->a.allowShell);
    EXPECT_EQ(none->a.consentMode, "allow");
    auto all = prepareWith({});
    EXPECT_TRUE(all->a.allowControl && all->a.allowFiles && all->a.allowClipboard && all->a.allowShell);
}

TEST(Startup, IceFallbackDisplaysAndRecordWarning) {
    auto r = prepareWith({"-server", "http://s/", "-record", "/tmp/r", "-display", "7"});
    ASSERT_EQ(r->a.ice.size(), 1u);
    EXPECT_EQ(r->a.ice[0].urls, std::vector<std::string>{fallbackStunURL});
    EXPECT_TRUE(std::string(fallbackStunURL).starts_with("stun:"));
    EXPECT_TRUE(std::string(fallbackStunURL).ends_with(":19302"));
    EXPECT_TRUE(r->a.ice[0].username.empty());
    EXPECT_TRUE(hasLog(*r, "warning: could not fetch ICE config (no route), falling back to public STUN"));
    EXPECT_TRUE(hasLog(*r, "displays available: 2"));
    ASSERT_TRUE(r->a.grabber);
    EXPECT_EQ(r->a.grabber->numDisplays(), 2);
    EXPECT_TRUE(hasLog(*r, "warning: -record 仅在 h264 编码下生效, 当前 codec=jpeg, 将不录制"));
    EXPECT_EQ(r->a.recordDir, "/tmp/r");
    EXPECT_EQ(r->a.serverBase, "http://s/");
    EXPECT_EQ(r->a.display, 7);
    EXPECT_EQ(r->calls.front(), "fetchICE http://s/");
    // One-off mode: a fresh 9-digit code, nothing else of the identity.
    EXPECT_EQ(r->a.session.size(), 9u);
    EXPECT_TRUE(r->a.password.empty() && r->a.name.empty() && r->a.totpSecret.empty());
    EXPECT_FALSE(r->a.hosting);
}

TEST(Startup, HostingIdentityUsesOptionsAndTheStore) {
    namespace fs = std::filesystem;
    fs::path home = fs::temp_directory_path() / ("qr-startup-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto r = prepareWith({"-hosting", "-id", "OPT-ID", "-2fa"});
    EXPECT_EQ(r->a.session, "OPT-ID");
    EXPECT_EQ(r->a.password.size(), 12u);
    EXPECT_EQ(r->a.name, "host-1");
    EXPECT_EQ(r->a.totpSecret.size(), 32u);
    EXPECT_EQ(r->a.consentMode, "allow");
    EXPECT_TRUE(fs::exists(home / ".config/quorvale-remote/device-id"));
    auto again = prepareWith({"-hosting", "-password", "pw", "-name", "desk"});
    EXPECT_EQ(again->a.password, "pw");
    EXPECT_EQ(again->a.name, "desk");
    EXPECT_EQ(again->a.session.size(), 9u);  // the stored ID now
    EXPECT_TRUE(again->a.totpSecret.empty());
    fs::remove_all(home);
}

}  // namespace
