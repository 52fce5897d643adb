// The program itself, run as a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "signal_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qrtest::Child;
using qrtest::outAndErr;
using qrtest::Output;

namespace {

const std::string program = std::string(QR_BINARY_DIR) + "/bin/quorvale-remote";

struct Home {
    qr::testsupport::TempDir tmp;
    fs::path dir{tmp.path()};
    explicit Home(const std::string& tag) : tmp("qr-home-" + tag) {}
    Child::Options env() const {
        return outAndErr({{"HOME", dir.string()},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"HTTP_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt}});
    }
};

struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string stderrStarts;  // after the log prefix where it is a log line
};

TEST(Program, ExitStatusesAndTexts) {
    Home home("exit");
    const ExitCase cases[] = {
        {{"-h"}, 0, "Usage of "},
        {{"--help"}, 0, "Usage of "},
        {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
        {{"-fps", "x"}, 2, "invalid value \"x\" for flag -fps: parse error\nUsage of "},
        {{"-consent=promt"},
         2,
         "invalid value \"promt\" for flag -consent: must be auto, prompt or allow\nUsage"},
        {{"-consent=promt", "-install"}, 2, "invalid value \"promt\""},
        {{"-fps=1000000001"},
         2,
         "invalid value \"1000000001\" for flag -fps: must be at most 1000000000\n"},
        {{"-server"}, 2, "flag needs an argument: -server\n"},
        {{"-install"}, 1, "安装服务失败: 此平台暂不支持服务安装，请手动配置自启动\n"},
        {{"-uninstall"}, 1, "卸载服务失败: 此平台暂不支持服务安装\n"},
        {{"-uninstall", "-install"}, 1, "安装服务失败: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child ch(argv, home.env());
        ASSERT_TRUE(ch.started());
        auto st = ch.wait();
        ch.drain();
        ASSERT_TRUE(st) << c.args[0];
        EXPECT_EQ(*st, c.status) << c.args[0];
        std::string err = ch.text(Output::Err);
        if (c.status == 1) {
            std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
            EXPECT_TRUE(std::regex_search(err, prefix)) << err;
            err = err.size() > 20 ? err.substr(20) : err;
        }
        EXPECT_TRUE(err.starts_with(c.stderrStarts)) << c.args[0] << ":\n" << err;
        EXPECT_EQ(ch.text(Output::Out), "") << c.args[0];
        if (c.status == 2 || c.status == 0) {
            EXPECT_NE(err.find("  -2fa\n"), std::string::npos);
        }
    }
}

TEST(Program, UsageListing) {
    Child ch({program, "-help"}, outAndErr());
    ch.wait();
    ch.drain();
    const std::string& u = ch.text(Output::Err);
    EXPECT_TRUE(u.starts_with("Usage of " + program + ":\n  -2fa\n    \t托管模式启用 TOTP")) << u;
    for (const char* want : {
             "  -allow string\n    \t授予能力(逗号分隔): "
             "view,control,clipboard,files,shell(shell=允许执行命令, "
             "供运维台/AI 助手诊断修复) (default \"view,control,clipboard,files,shell\")\n",
             "  -display int\n    \tdisplay index to capture (0 = primary)\n",
             "  -fps int\n    \tcapture frames per second (default 8)\n",
             "  -h264-backend string\n    \tH.264 back end: auto|vt|ffmpeg (vt=in-process libx264 "
             "with rate control, ffmpeg=ffmpeg child process; auto=vt where it can be created, "
             "else ffmpeg) (default \"auto\")\n",
             "  -max-bitrate int\n    \tvideo bit rate ceiling in kbit/s (in-process H.264 back "
             "end) (default 20000)\n",
             "  -hosting\n    \t长期托管模式",
             "  -max-width int\n    \tdownscale frames wider than this (default 1600)\n",
             "  -record string\n    \t会话录制目录(设置后每次连接录制 H.264 到 .h264 文件, "
             "供合规留存; 仅 h264 编码)\n",
             "  -server string\n    \tsignaling server base URL (default \"https://",
         })
        EXPECT_NE(u.find(want), std::string::npos) << want;
    // Alphabetical order.
    std::vector<std::string> names;
    std::regex opt(R"(\n  -([a-z0-9-]+))");
    for (std::sregex_iterator it(u.begin(), u.end(), opt), end; it != end; ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names.size(), 22u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

std::string stdoutUntilBanner(Child& ch) {
    ch.waitFor(Output::Out, [](const std::string& s) {
        return std::count(s.begin(), s.end(), '=') >= 80;  // two rules of 40
    });
    return ch.text(Output::Out);
}

TEST(Program, OneOffBannerAfterTheIceFallback) {
    Home home("oneoff");
    // The ffmpeg back end forced, and an ffmpeg that does not run: the
    // fall-back to JPEG.
    Child ch({program, "-server", "http://127.0.0.1:1/", "-codec", "h264", "-h264-backend",
              "ffmpeg", "-ffmpeg", "/nonexistent/ffmpeg"},
             home.env());
    std::string out = stdoutUntilBanner(ch);
    std::regex want(
        "^========================================\n"
        "  Quorvale远程助手 — 远程协助已就绪\n\n"
        "      远程接入码 :  (\\d{9})\n\n"
        "  请把上面这串【远程接入码】报给我们的运维/客服人员。\n"
        "  对方发起连接后，本机会弹出授权提示，你点【接受】即可开始协助。\n"
        "  用完直接关闭本窗口即可，本程序不安装、不留后台。\n"
        "========================================\n$");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
    ASSERT_TRUE(ch.waitForText(Output::Err, "reconnecting in 3s"));
    const std::string& err = ch.text(Output::Err);
    auto warn = err.find("warning: could not fetch ICE config (GET http://127.0.0.1:1/config: ");
    EXPECT_NE(warn, std::string::npos) << err;
    EXPECT_NE(err.find("), falling back to public STUN\n"), std::string::npos) << err;
    EXPECT_NE(err.find("warning: no displays detected (screen asleep or Screen Recording not "
                       "granted) — will keep trying\n"),
              std::string::npos);
    EXPECT_NE(err.find("H.264 unavailable (no VideoToolbox, no ffmpeg), falling back to jpeg\n"),
              std::string::npos);
    EXPECT_NE(err.find("video codec: jpeg (backend=)\n"), std::string::npos);
    EXPECT_NE(err.find("session ended: dial signaling: "), std::string::npos) << err;
    // One-off mode stores no identity, but the day's audit file is opened.
    fs::path state = home.dir / ".config" / "quorvale-remote";
    EXPECT_FALSE(fs::exists(state / "device-id"));
    bool audit = false;
    for (auto& e : fs::directory_iterator(state))
        audit |=
            e.path().filename().string().starts_with("audit-") && e.path().extension() == ".jsonl";
    EXPECT_TRUE(audit);
}

// By default the in-process encoder, which this build can always create.
TEST(Program, H264InProcessByDefault) {
    Home home("h264vt");
    Child ch({program, "-server", "http://127.0.0.1:1/", "-ffmpeg", "/nonexistent/ffmpeg"},
             home.env());
    ASSERT_TRUE(ch.waitForText(Output::Err, "reconnecting in 3s"));
    const std::string& err = ch.text(Output::Err);
    EXPECT_NE(err.find("video codec: h264 (backend=vt)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("-h264-backend"), std::string::npos) << err;
    EXPECT_EQ(err.find("H.264 unavailable"), std::string::npos) << err;
}

// With the ffmpeg back end forced, Debian's ffmpeg on the path makes the
// codec H.264, and recording then draws no warning.
TEST(Program, H264ThroughDebiansFFmpeg) {
    Home home("h264");
    Child ch({program, "-server", "http://127.0.0.1:1/", "-record", "/tmp/qr-no-such-rec",
              "-h264-backend", "ffmpeg"},
             home.env());
    ASSERT_TRUE(ch.waitForText(Output::Err, "reconnecting in 3s"));
    const std::string& err = ch.text(Output::Err);
    EXPECT_NE(err.find("video codec: h264 (backend=ffmpeg)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("-record"), std::string::npos) << err;
    EXPECT_EQ(err.find("H.264 unavailable"), std::string::npos) << err;
}

TEST(Program, HostingKeepsItsIdentityAcrossRestartsAndPrintsTheEnrolment) {
    Home home("hosting");
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{program,
                                      "-hosting",
                                      "-2fa",
                                      "-name",
                                      "前台 PC",
                                      "-server",
                                      "http://127.0.0.1:1//",
                                      "-record",
                                      "/tmp/rec",
                                      "-h264-backend",
                                      "ffmpeg",
                                      "-ffmpeg",
                                      "/nonexistent/ffmpeg"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Child ch(argv, home.env());
        std::string out = stdoutUntilBanner(ch);
        ch.waitForText(Output::Err, "reconnecting in 3s");
        return std::pair(out, ch.text(Output::Err));
    };
    auto [first, err1] = run({});
    auto [second, err2] = run({});
    EXPECT_EQ(first, second);
    std::regex want(
        "^========================================\n"
        "  Quorvale远程助手 — 长期托管模式\n"
        "  设备名 : 前台 PC\n"
        "  设备 ID: (\\d{9})\n"
        "  固定密码: ([A-HJ-NP-Z2-9]{12})\n"
        "  控制台 : http://127.0.0.1:1/console.html\n"
        "  ── 双因子\\(2FA\\)已启用 ──\n"
        "  用身份验证器扫码或手动登记密钥: ([A-Z2-7]{32})\n"
        "  otpauth URI: "
        "otpauth://totp/"
        "Quorvale%E8%BF%9C%E7%A8%8B%E5%8A%A9%E6%89%8B:([^?]+)\\?issuer=Quorvale%E8%BF%9C%E7%A8%8B%"
        "E5%8A%A9%E6%89%8B&secret=\\3\n"
        "  连接时除密码外还需输入 6 位动态验证码。\n"
        "  运维人员可从控制台随时无人值守连入本机。\n"
        "========================================\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, want)) << first;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(m[4].str(), host);  // the host name, not the device name
    fs::path state = home.dir / ".config" / "quorvale-remote";
    EXPECT_TRUE(fs::exists(state / "device-id"));
    EXPECT_TRUE(fs::exists(state / "device-pass"));
    EXPECT_TRUE(fs::exists(state / "device-totp"));
    EXPECT_NE(err1.find("warning: -record 仅在 h264 编码下生效, 当前 codec=jpeg, 将不录制\n"),
              std::string::npos)
        << err1;

    // An -id option wins, but the stored file is still made when missing.
    fs::remove(state / "device-id");
    auto [third, err3] = run({"-id", "DESK-1"});
    EXPECT_NE(third.find("  设备 ID: DESK-1\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(state / "device-id"));
}

// Text from the server reaches standard error escaped and cut, one line per
// log call: no raw ESC or CR, no line of the server's making.
TEST(Program, RemoteTextInTheLogCannotForgeLines) {
    Home home("forge");
    const std::string forged =
        "x\n2026/01/01 00:00:00 viewer left \xE2\x80\x94 FAKE LINE\x1b[31m\xE2\x80\xA6\r";
    struct Row {
        nlohmann::json step;
        std::string wantInLine;  // a part of its "session ended: " line
    };
    const Row rows[] = {
        {{{"send", nlohmann::json{{"type", "error"}, {"error", forged}}.dump()}},
         "session ended: server error: x\\n2026/01/01 00:00:00 viewer left \xE2\x80\x94 FAKE "
         "LINE\\x1b[31m\xE2\x80\xA6\\r"
         " \xE2\x80\x94 reconnecting in 3s"},
        {{{"close",
           {{"code", 4001}, {"reason", "bye\r\n2026/01/01 00:00:00 FAKE\x1b]0;title\x07"}}}},
         "bye\\r\\n2026/01/01 00:00:00 FAKE\\x1b]0;title\\x07"},
        {{{"send", "\x1b[2J\r\n{\"type\":"}}, "session ended: ws read: "},
        {{{"send", nlohmann::json{{"type", "error"}, {"error", std::string(3000, 'E')}}.dump()}},
         "session ended: server error: " + std::string(1024 - 14, 'E') +
             "\xE2\x80\xA6 \xE2\x80\x94 reconnecting in 3s"},
    };
    nlohmann::json script = nlohmann::json::array();
    for (const auto& r : rows) script.push_back(nlohmann::json::array({{{"expect", 1}}, r.step}));
    script.push_back(nlohmann::json::array({{{"expect", 1}}, {{"hold", true}}}));
    qrtest::SignalServer srv(script);
    ASSERT_GT(srv.port(), 0) << srv.log();
    Child ch({program, "-server", srv.base()}, home.env());
    ASSERT_TRUE(srv.waitRecv(std::size(rows), 1, std::chrono::seconds(40))) << ch.text(Output::Err);
    ASSERT_TRUE(ch.waitFor(Output::Err, [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = s.find("session ended: "); at != std::string::npos;
             at = s.find("session ended: ", at + 1))
            ++n;
        return n >= std::size(rows) && s.ends_with("\n");
    }));
    const std::string err = ch.text(Output::Err);
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    std::vector<std::string> ended;
    std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_search(l, prefix)) << l;
        // The forged text stays inside the line that quotes it.
        if (l.find("FAKE") != std::string::npos) {
            EXPECT_EQ(l.compare(20, 15, "session ended: "), 0) << l;
        }
        if (l.size() > 20 && l.compare(20, 15, "session ended: ") == 0)
            ended.push_back(l.substr(20));
    }
    ASSERT_EQ(ended.size(), std::size(rows)) << err;
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NE(ended[i].find(rows[i].wantInLine), std::string::npos) << i << ": " << ended[i];
}

TEST(Program, RegistersAndReconnectsThreeSecondsAfterTheServerGoes) {
    Home home("reconnect");
    // First connection: registered, then dropped by the server; second: stays.
    nlohmann::json script = nlohmann::json::array(
        {nlohmann::json::array(
             {{{"expect", 1}}, {{"send", R"({"type":"registered"})"}}, {{"close", true}}}),
         nlohmann::json::array(
             {{{"expect", 1}}, {{"send", R"({"type":"registered"})"}}, {{"hold", true}}})});
    qrtest::SignalServer srv(script);
    ASSERT_GT(srv.port(), 0);
    Child ch({program, "-server", srv.base()}, home.env());
    ASSERT_TRUE(srv.waitRecv(0, 1));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.waitRecv(1, 1, std::chrono::seconds(20))) << ch.text(Output::Err);
    auto gap = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(gap, std::chrono::milliseconds(2900));
    EXPECT_LT(gap, std::chrono::seconds(10));
    EXPECT_EQ(srv.received(0)[0], srv.received(1)[0]);  // the same access code
    ASSERT_TRUE(ch.waitForText(Output::Err, "registered, waiting for viewer…\n"));
    const std::string& err = ch.text(Output::Err);
    EXPECT_NE(err.find("session ended: ws read: "), std::string::npos) << err;
    EXPECT_NE(err.find(" — reconnecting in 3s\n"), std::string::npos) << err;
}

}  // namespace
