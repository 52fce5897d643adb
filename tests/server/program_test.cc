// The server program on loopback, driven by the agent's own WebSocket and
// HTTP clients and by the agent program itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/unique_fd.h"
#include "net/http.h"
#include "peers.h"
#include "server_process.h"
#include "support/temp_dir.h"
#include "totp/totp.h"

namespace qr::server::test {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

const char kOffer[] = R"({"type":"offer","payload":{"type":"offer","sdp":"v=0\r\n"}})";

TEST(ServerProgram, OneOffSessionEndToEnd) {
    ServerProcess server;
    Client agent(server.wsUrl());
    agent.send(R"({"type":"register","session":"123456789"})"
               "\n");
    ASSERT_TRUE(agent.next("registered"));

    Client viewer(server.wsUrl());
    viewer.send(R"({"type":"join","session":"000000000"})");
    auto err = viewer.next("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Error, "access denied");

    viewer.send(R"({"type":"join","session":"123456789"})");
    ASSERT_TRUE(viewer.next("joined"));
    ASSERT_TRUE(agent.next("peer-joined"));
    agent.send(kOffer);
    auto offer = viewer.next("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Payload.text(), R"({"type":"offer","sdp":"v=0\r\n"})");
    viewer.send(R"({"type":"answer","payload":{"type":"answer","sdp":"v=0\r\n"}})");
    auto answer = agent.next("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Payload.text(), R"({"type":"answer","sdp":"v=0\r\n"})");
    viewer.send(R"({"type":"candidate","payload":{"candidate":"candidate:1","sdpMid":"0"}})");
    ASSERT_TRUE(agent.next("candidate"));

    // A second viewer finds the agent busy.
    Client second(server.wsUrl());
    second.send(R"({"type":"join","session":"123456789"})");
    auto busy = second.next("error");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->Error, "busy: another viewer is connected");

    // The agent declines: the viewer hears it, and may ask again.
    agent.send(R"({"type":"bye"})");
    ASSERT_TRUE(viewer.next("declined"));
    viewer.send(R"({"type":"join","session":"123456789"})");
    ASSERT_TRUE(viewer.next("joined"));
    ASSERT_TRUE(agent.next("peer-joined"));

    // The viewer going away reaches the agent as peer-left.
    viewer.close();
    ASSERT_TRUE(agent.next("peer-left"));

    // The agent going away ends its viewer's session.
    second.send(R"({"type":"join","session":"123456789"})");
    ASSERT_TRUE(second.next("joined"));
    agent.close();
    ASSERT_TRUE(second.next("peer-left"));
    second.send(R"({"type":"join","session":"123456789"})");
    ASSERT_TRUE(second.next("error"));

    // One-off codes never reach the log.
    ASSERT_TRUE(server.waitLog("event=agent-gone")) << server.log();
    EXPECT_EQ(server.log().find("123456789"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("event=join "), std::string::npos) << server.log();
}

TEST(ServerProgram, FailedJoinsAreRateLimited) {
    ServerProcess server;
    Client agent(server.wsUrl());
    agent.send(R"({"type":"register","session":"dev","password":"right","hosting":true})");
    ASSERT_TRUE(agent.next("registered"));
    Client viewer(server.wsUrl());
    for (int i = 0; i < 5; ++i) {
        viewer.send(R"({"type":"join","session":"dev","password":"wrong"})");
        auto e = viewer.next("error");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Error, "access denied");
    }
    viewer.send(R"({"type":"join","session":"dev","password":"right"})");
    auto e = viewer.next("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error, "too many failed attempts, try again later");
    ASSERT_TRUE(server.waitLog("why=rate-limited")) << server.log();
    EXPECT_EQ(server.log().find("right"), std::string::npos);
    EXPECT_EQ(server.log().find("wrong"), std::string::npos);
}

TEST(ServerProgram, HostingReRegistration) {
    ServerProcess server;
    Client first(server.wsUrl());
    first.send(R"({"type":"register","session":"dev","password":"pw","hosting":true})");
    ASSERT_TRUE(first.next("registered"));
    Client intruder(server.wsUrl());
    intruder.send(R"({"type":"register","session":"dev","password":"guess","hosting":true})");
    auto refused = intruder.next("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Error, "session already online");
    EXPECT_TRUE(intruder.ended());

    Client again(server.wsUrl());
    again.send(R"({"type":"register","session":"dev","password":"pw","hosting":true})");
    ASSERT_TRUE(again.next("registered"));
    auto replaced = first.next("error");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->Error, "replaced by a newer registration");
    EXPECT_TRUE(first.ended());
}

// The agent program in one-off mode: its code from the banner gets a viewer
// in; the agent ending ends the viewer's session.
TEST(ServerProgram, RealAgentOneOff) {
    ServerProcess server;
    TempDir home("qr-home");
    Child::Options o;
    o.err = testsupport::Stream::Pipe;
    o.env = {{"HOME", home.path()},        {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},    {"WAYLAND_DISPLAY", std::nullopt},
             {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
    Child agent({kAgentProgram, "-server", server.base(), "-codec", "jpeg"}, o);
    ASSERT_TRUE(agent.waitForText(Output::Err, "registered, waiting for viewer", 30s))
        << agent.text(Output::Err);
    std::smatch m;
    const std::string& out = agent.text(Output::Out);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("远程接入码 :  ([0-9]{9})"))) << out;
    // The agent fetched an empty ICE list from /config, so no fall-back.
    EXPECT_EQ(agent.text(Output::Err).find("could not fetch ICE config"), std::string::npos);

    Client viewer(server.wsUrl());
    viewer.send(R"({"type":"join","session":")" + m[1].str() + R"("})");
    auto joined = viewer.next("joined");
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->Hosting);
    agent.kill();
    ASSERT_TRUE(viewer.next("peer-left"));
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The agent program in hosting mode with two-factor codes: the password and
// the current code are both needed, and the device is listed for operators.
TEST(ServerProgram, RealAgentHostingWithTotp) {
    ServerProcess server({"-operator-token", "op-token"});
    TempDir home("qr-home");
    Child::Options o;
    o.err = testsupport::Stream::Pipe;
    o.env = {{"HOME", home.path()},        {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},    {"WAYLAND_DISPLAY", std::nullopt},
             {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
    Child agent({kAgentProgram, "-server", server.base(), "-codec", "jpeg", "-hosting", "-2fa",
                 "-name", "front desk"},
                o);
    ASSERT_TRUE(agent.waitForText(Output::Err, "registered, waiting for viewer", 30s))
        << agent.text(Output::Err);
    auto dir = std::filesystem::path(home.path()) / ".config/quorvale-remote";
    std::string id = slurp(dir / "device-id");
    std::string pass = slurp(dir / "device-pass");
    std::string secret = slurp(dir / "device-totp");
    ASSERT_EQ(id.size(), 9u);

    auto list = httpGet(server.port(), "/devices", "Bearer op-token");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, R"({"devices":[{"session":")" + id +
                             R"(","name":"front desk","busy":false}]})"
                             "\n");

    Client viewer(server.wsUrl());
    auto join = [&](const std::string& password, const std::string& code) {
        viewer.send(R"({"type":"join","session":")" + id + R"(","password":")" + password +
                    R"(","totp":")" + code + R"("})");
    };
    join("WRONGPASSWRD", totp::Now(secret));
    ASSERT_TRUE(viewer.next("error"));
    std::string badCode = totp::Now(secret) == "000000" ? "111111" : "000000";
    join(pass, badCode);
    ASSERT_TRUE(viewer.next("error"));
    join(pass, totp::Now(secret));
    auto joined = viewer.next("joined");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->Name, "front desk");
    EXPECT_TRUE(joined->Hosting);
    EXPECT_NE(httpGet(server.port(), "/devices", "Bearer op-token").body.find("\"busy\":true"),
              std::string::npos);

    ASSERT_TRUE(server.waitLog("event=join ")) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find(pass), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("op-token"), std::string::npos) << log;
    EXPECT_NE(log.find("device=" + id), std::string::npos) << log;
}

TEST(ServerProgram, HttpRoutes) {
    ServerProcess plain;
    auto cfg = httpGet(plain.port(), "/config");
    EXPECT_EQ(cfg.status, 200);
    EXPECT_EQ(cfg.contentType, "application/json");
    EXPECT_EQ(cfg.body, "{\"iceServers\":[]}\n");
    EXPECT_EQ(httpGet(plain.port(), "/devices").status, 404);
    EXPECT_EQ(httpGet(plain.port(), "/devices", "Bearer ").status, 404);

    ServerProcess configured({"-stun", "stun:stun.example:3478, stun:b.example", "-turn",
                              "turn:turn.example:3478?transport=udp", "-turn-user", "u",
                              "-turn-credential", "c", "-operator-token", "tok"});
    EXPECT_EQ(
        httpGet(configured.port(), "/config").body,
        R"({"iceServers":[{"urls":["stun:stun.example:3478","stun:b.example"]},)"
        R"({"urls":["turn:turn.example:3478?transport=udp"],"username":"u","credential":"c"}]})"
        "\n");
    EXPECT_EQ(httpGet(configured.port(), "/devices").status, 401);
    EXPECT_EQ(httpGet(configured.port(), "/devices", "Bearer nope").status, 401);
    auto ok = httpGet(configured.port(), "/devices", "Bearer tok");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"devices\":[]}\n");

    // What the agent's own ICE fetch makes of it.
    auto viaCurl = net::httpGet(configured.base() + "/config");
    ASSERT_TRUE(viaCurl) << viaCurl.error().text();
    EXPECT_NE(viaCurl->find("turn.example"), std::string::npos);
}

TEST(ServerProgram, ServesConsoleFilesBesideTheProgram) {
    TempDir web("qr-web");
    std::ofstream(web.file("console.html")) << "<!doctype html><title>t</title>";
    ServerProcess server({"-web-dir", web.path()});
    auto page = httpGet(server.port(), "/console.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><title>t</title>");
    EXPECT_EQ(httpGet(server.port(), "/../etc/passwd").status, 404);
    EXPECT_EQ(httpGet(server.port(), "/ws").status, 404);  // not an upgrade
}

TEST(ServerProgram, ListenAddressRules) {
    {
        Child refused({kServerProgram, "-listen", "0.0.0.0:0"}, [] {
            Child::Options o;
            o.err = testsupport::Stream::Pipe;
            return o;
        }());
        EXPECT_EQ(refused.wait(15s), 2);
        refused.drain();
        EXPECT_NE(refused.text(Output::Err).find("refusing to listen on 0.0.0.0:0 without TLS"),
                  std::string::npos)
            << refused.text(Output::Err);
    }
    ServerProcess insecure({"-listen", "0.0.0.0:0", "-insecure"});
    EXPECT_EQ(httpGet(insecure.port(), "/config").status, 200);

    Child badArg({kServerProgram, "-listen", "nowhere"}, [] {
        Child::Options o;
        o.err = testsupport::Stream::Pipe;
        return o;
    }());
    EXPECT_EQ(badArg.wait(15s), 2);
}

// A TURN secret others could read is refused before the server listens,
// without the secret in the message; a private one is taken.
TEST(ServerProgram, TurnSecretFileMustBePrivate) {
    TempDir dir("qr-turn-secret");
    const std::string secret = "do-not-print-7Hq";
    const std::string file = dir.file("secret");
    std::ofstream(file) << secret << "\n";
    for (mode_t mode : {0644, 0640, 0604}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        Child refused({kServerProgram, "-listen", "127.0.0.1:0", "-turn", "turn:t.example",
                       "-turn-secret-file", file},
                      [] {
                          Child::Options o;
                          o.err = testsupport::Stream::Pipe;
                          return o;
                      }());
        EXPECT_EQ(refused.wait(15s), 1) << std::oct << mode;
        refused.drain();
        const std::string err = refused.text(Output::Err);
        EXPECT_EQ(err, "quorvale-signal: -turn-secret-file " + file +
                           ": readable by group or others (chmod 600 it)\n")
            << std::oct << mode;
        EXPECT_EQ(err.find(secret), std::string::npos);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ServerProcess server({"-turn", "turn:t.example", "-turn-secret-file", file});
    auto cfg = httpGet(server.port(), "/config");
    EXPECT_EQ(cfg.status, 200);
    EXPECT_TRUE(std::regex_search(
        cfg.body,
        std::regex(R"(^\{"iceServers":\[\{"urls":\["turn:t.example"\],)"
                   R"("username":"[0-9]+:viewer","credential":"[A-Za-z0-9+/]{27}="\}\]\}\n$)")))
        << cfg.body;
    auto health = httpGet(server.port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(server.log().find(secret), std::string::npos) << server.log();
}

TEST(ServerProgram, TlsOnEveryRoute) {
    TempDir dir("qr-tls");
    auto ca = net::test::makeTestCa(dir);
    ServerProcess server(
        {"-listen", "0.0.0.0:0", "-tls-cert", ca.goodCert, "-tls-key", ca.goodKey});
    std::string port = std::to_string(server.port());
    net::WebSocketOptions wo;
    wo.caFile = ca.caFile;
    wo.env = net::test::envOf({});
    Client agent("wss://127.0.0.1:" + port + "/ws", wo);
    agent.send(R"({"type":"register","session":"123456789"})");
    ASSERT_TRUE(agent.next("registered"));

    net::HttpOptions ho;
    ho.caFile = ca.caFile;
    ho.env = net::test::envOf({});
    auto cfg = net::httpGet("https://127.0.0.1:" + port + "/config", ho);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(*cfg, "{\"iceServers\":[]}\n");

    net::WebSocketOptions plainOpts;
    plainOpts.env = net::test::envOf({});
    plainOpts.handshakeTimeout = 10s;
    EXPECT_FALSE(net::dialWebSocket("ws://127.0.0.1:" + port + "/ws", plainOpts));
}

// After a restart the state file still ties the device ID to its first
// password: a squatter is refused and logged, the owner gets in.
TEST(ServerProgram, StateFileKeepsDeviceIdsAcrossRestarts) {
    TempDir dir("qr-state");
    const std::string state = dir.file("devices.json");
    const char kOwner[] =
        R"({"type":"register","session":"dev","password":"s3cret-pw","hosting":true})";
    {
        ServerProcess server({"-state", state});
        Client agent(server.wsUrl());
        agent.send(kOwner);
        ASSERT_TRUE(agent.next("registered"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = testsupport::readFile(state);
    EXPECT_NE(saved.find("\"id\":\"dev\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("s3cret-pw"), std::string::npos) << saved;

    ServerProcess server({"-state", state});
    Client squatter(server.wsUrl());
    squatter.send(R"({"type":"register","session":"dev","password":"mine-now","hosting":true})");
    auto refused = squatter.next("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Error, "device ID registered with another password");
    EXPECT_TRUE(squatter.ended());
    Client owner(server.wsUrl());
    owner.send(kOwner);
    ASSERT_TRUE(owner.next("registered"));
    ASSERT_TRUE(server.waitLog("event=register-refused")) << server.log();
    EXPECT_NE(server.log().find("device=dev"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("mine-now"), std::string::npos) << server.log();
    auto entries = dir.entries();
    EXPECT_TRUE(entries == std::vector<std::string>{"devices.json"} ||
                entries == (std::vector<std::string>{"devices.json", "devices.json.tmp"}));
}

TEST(ServerProgram, TotpCodeAdmitsOneViewer) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    ServerProcess server;
    Client agent(server.wsUrl());
    agent.send(R"({"type":"register","session":"dev","password":"pw","hosting":true,)"
               R"("totpSecret":")" +
               secret + R"("})");
    ASSERT_TRUE(agent.next("registered"));
    std::string code = totp::Now(secret);
    std::string join = R"({"type":"join","session":"dev","password":"pw","totp":")" + code + "\"}";
    Client viewer(server.wsUrl());
    viewer.send(join);
    ASSERT_TRUE(viewer.next("joined"));
    viewer.send(R"({"type":"leave"})");
    ASSERT_TRUE(agent.next("peer-left"));
    viewer.send(join);
    auto replay = viewer.next("error");
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->Error, "access denied");
}

// The soft RLIMIT_NOFILE of a process, from /proc.
long softFileLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        long soft = 0;
        fields >> soft;
        return soft;
    }
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Idle TCP connections from `from` to the server.
std::vector<UniqueFd> openIdle(uint16_t port, const char* from, int n) {
    std::vector<UniqueFd> out;
    for (int i = 0; i < n; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from[8] == '2' ? 0x7F000002 : 0x7F000001);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            break;
        out.push_back(std::move(fd));
    }
    return out;
}

TEST(ServerProgram, RaisesItsDescriptorLimit) {
    ServerProcess server({}, {"prlimit", "--nofile=64:2048"});
    EXPECT_EQ(softFileLimit(server.child().pid()), 2048);
}

// Out of descriptors, the server waits instead of spinning, and takes up
// accepting again when descriptors come free.
TEST(ServerProgram, OutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own inside the server
    // (UBSan's dynamic-type check probes memory through a pipe, and reports
    // Boost's error categories as invalid when it cannot make one): with
    // every descriptor taken, this measures the runtime, not the server.
    GTEST_SKIP() << "descriptor exhaustion is measured in the release build";
#endif
    ServerProcess server({}, {"prlimit", "--nofile=48:48"});
    auto idle = openIdle(server.port(), "127.0.0.1", 80);
    ASSERT_EQ(idle.size(), 80u);
    EXPECT_TRUE(server.waitLog("event=accept-paused")) << server.log();
    long before = cpuTicks(server.child().pid());
    auto t0 = std::chrono::steady_clock::now();
    // The measurement, not synchronisation: CPU time over a second of
    // exhaustion.
    std::this_thread::sleep_for(1s);
    long used = cpuTicks(server.child().pid()) - before;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double share =
        static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(share, 0.2) << used << " ticks";
    // Once the idle connections go, the server serves again: it sees them
    // close on its own time, so a request in that moment may still be cut.
    idle.clear();
    int status = 0;
    std::string lastError;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        try {
            status = httpGet(server.port(), "/config").status;
        } catch (const std::exception& e) {
            lastError = e.what();
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(status, 200) << lastError << "\n" << server.log();
}

// One address holding many connections leaves descriptors for others.
TEST(ServerProgram, ConnectionsPerAddressAreCapped) {
    ServerProcess server({"-max-conns-per-addr", "16"}, {"prlimit", "--nofile=64:64"});
    auto idle = openIdle(server.port(), "127.0.0.1", 200);
    ASSERT_EQ(idle.size(), 200u);
    ASSERT_TRUE(server.waitLog("event=conn-refused addr=127.0.0.1")) << server.log();
    auto cfg = httpGet(server.port(), "/config", {}, "127.0.0.2");
    EXPECT_EQ(cfg.status, 200);
    EXPECT_EQ(cfg.body, "{\"iceServers\":[]}\n");
}

}  // namespace
}  // namespace qr::server::test
