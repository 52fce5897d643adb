// Short-lived TURN credentials for real: the server program hands them out
// on /config, and Debian's coturn, holding the same secret (use-auth-secret),
// takes them until they expire. The agent program and a relay-only headless
// Chromium viewer connect through that relay with what /config gave them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "peers/peer_process.h"
#include "peers/turn_server.h"
#include "server_process.h"
#include "support/temp_dir.h"

namespace qr::server::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::TempDir;

const std::string kSecret = "coturn-shared-9fK2pQ";
constexpr int kTtlSeconds = 600;

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Base64(HMAC-SHA1(secret, text)) by the openssl program, apart from our code.
std::string opensslCredential(const std::string& secret, const std::string& text) {
    Child::Options o;
    o.searchPath = true;
    Child c({"sh", "-c", "printf %s \"$1\" | openssl dgst -sha1 -hmac \"$2\" -binary | base64",
             "sh", text, secret},
            o);
    c.drain(15s);
    EXPECT_EQ(c.wait(15s), 0);
    std::string out = c.text(Output::Out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class ShortLivedTurn : public ::testing::Test {
  protected:
    void SetUp() override {
        secretFile_ = dir_.file("turn-secret");
        std::ofstream(secretFile_) << kSecret << "\n";
        ASSERT_EQ(::chmod(secretFile_.c_str(), 0600), 0);
        auto t = testpeer::TurnServer::startWithAuthSecret(secretFile_);
        ASSERT_TRUE(t) << t.error().text();
        turn_ = std::move(*t);
        startServer(kTtlSeconds);
    }

    void startServer(int ttlSeconds) {
        std::string urls;
        for (const auto& u : turn_.urls) urls += (urls.empty() ? "" : ",") + u.get<std::string>();
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-turn", urls, "-turn-secret-file", secretFile_, "-turn-ttl",
                                     std::to_string(ttlSeconds) + "s"});
    }

    // The agent program in one-off mode, admitting at once; returns its
    // access code once it has registered ("" when it did not).
    std::string startAgent() {
        Child::Options o;
        o.err = testsupport::Stream::Pipe;
        o.env = {{"HOME", home_.path()},       {"XDG_CONFIG_HOME", std::nullopt},
                 {"DISPLAY", std::nullopt},    {"WAYLAND_DISPLAY", std::nullopt},
                 {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
        agent_ = std::make_unique<Child>(
            std::vector<std::string>{kAgentProgram, "-server", server_->base(), "-codec", "jpeg",
                                     "-consent", "allow"},
            o);
        if (!agent_->waitForText(Output::Err, "registered, waiting for viewer", 30s)) {
            ADD_FAILURE() << agent_->text(Output::Err);
            return {};
        }
        std::smatch m;
        const std::string out = agent_->text(Output::Out);
        if (!std::regex_search(out, m, std::regex("远程接入码 :  ([0-9]{9})"))) {
            ADD_FAILURE() << out;
            return {};
        }
        return m[1].str();
    }

    // The one TURN entry of a fresh /config.
    Json turnEntry() {
        auto reply = httpGet(server_->port(), "/config");
        EXPECT_EQ(reply.status, 200);
        Json body = Json::parse(reply.body, nullptr, false);
        if (!body.is_object() || !body["iceServers"].is_array() || body["iceServers"].size() != 1) {
            ADD_FAILURE() << reply.body;
            return Json::object();
        }
        return body["iceServers"][0];
    }

    TempDir dir_{"qr-turn"};
    TempDir home_{"qr-home"};
    std::string secretFile_;
    testpeer::TurnServer turn_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Child> agent_;
};

TEST_F(ShortLivedTurn, CoturnTakesConfigCredentialsUntilTheyExpire) {
    int64_t before = unixNow();
    Json entry = turnEntry();
    int64_t after = unixNow();
    EXPECT_EQ(entry["urls"], turn_.urls);
    const std::string user = entry.value("username", "");
    const std::string credential = entry.value("credential", "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(user, m, std::regex("([0-9]+):viewer"))) << user;
    int64_t expiry = std::stoll(m[1].str());
    EXPECT_GE(expiry, before + kTtlSeconds);
    EXPECT_LE(expiry, after + kTtlSeconds);
    EXPECT_EQ(credential, opensslCredential(kSecret, user));

    auto taken = testpeer::tryAllocation(turn_.port, user, credential);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(taken->value("allocated", false)) << taken->dump();

    struct Case {
        std::string what, user, credential;
    } refused[] = {
        // Made with the right secret, a minute past its expiry.
        {"expired", std::to_string(unixNow() - 60) + ":viewer",
         opensslCredential(kSecret, std::to_string(unixNow() - 60) + ":viewer")},
        // Unexpired, but not made with the secret.
        {"other secret", user, opensslCredential("not-the-secret", user)},
        // The expiry moved on without a new credential.
        {"moved expiry", std::to_string(expiry + 3600) + ":viewer", credential},
    };
    for (const auto& c : refused) {
        auto r = testpeer::tryAllocation(turn_.port, c.user, c.credential);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_FALSE(r->value("allocated", true)) << c.what << ": " << r->dump();
        EXPECT_EQ(r->value("code", 0), 401) << c.what << ": " << r->dump();
    }

    // Each request gets its own; the secret is in no log line.
    Json later = turnEntry();
    EXPECT_GE(std::stoll(later.value("username", "0")), expiry);
    EXPECT_EQ(server_->log().find(kSecret), std::string::npos) << server_->log();
}

TEST_F(ShortLivedTurn, AgentReachesRelayOnlyChromium) {
    std::string code = startAgent();
    ASSERT_FALSE(code.empty());
    Child& agent = *agent_;

    Client viewer(server_->wsUrl());
    viewer.send(R"({"type":"join","session":")" + code + R"("})");
    ASSERT_TRUE(viewer.next("joined"));
    // Nobody but the agent talks to the relay yet: this allocation is the
    // agent's, with the credential its /config fetch at start-up brought.
    auto agentUser = turn_.waitForAllocatedUser(30s);
    ASSERT_TRUE(agentUser) << agentUser.error().text() << "\n" << agent.text(Output::Err);
    EXPECT_TRUE(std::regex_match(*agentUser, std::regex("[0-9]+:viewer"))) << *agentUser;

    // The viewer: Chromium with relay candidates only, from its own /config.
    Json ice = Json::array({turnEntry()});
    testpeer::PeerProcess::Options po;
    po.name = "chromium";
    po.onLine = [&viewer](const Json& line) {
        std::string type = line.value("type", "");
        Json msg;
        if (type == "answer")
            msg = {{"type", "answer"},
                   {"payload", {{"type", "answer"}, {"sdp", line.value("sdp", "")}}}};
        else if (type == "candidate")
            msg = {{"type", "candidate"}, {"payload", line["candidate"]}};
        else
            return false;
        try {
            viewer.send(msg.dump());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "to the server: " << e.what();
        }
        return true;
    };
    auto chromium = testpeer::PeerProcess::start(
        testpeer::chromiumPeerCommand({"--relay-only", "--ice-servers", ice.dump()}), po);
    ASSERT_TRUE(chromium) << chromium.error().text();
    std::jthread toChromium([&viewer, peer = chromium->get()](std::stop_token stop) {
        while (!stop.stop_requested() && !viewer.ended(0ms)) {
            auto msg = viewer.nextAny(200ms);
            if (!msg) continue;
            Json payload = Json::parse(msg->Payload.text(), nullptr, false);
            if (msg->Type == "offer")
                (void)peer->send({{"type", "offer"}, {"sdp", payload.value("sdp", "")}});
            else if (msg->Type == "candidate")
                (void)peer->send({{"type", "candidate"}, {"candidate", payload}});
        }
    });

    auto connected = (*chromium)->waitFor(
        [](const Json& j) {
            return j.value("type", "") == "state" && j.value("state", "") == "connected";
        },
        60s, "connected");
    ASSERT_TRUE(connected) << connected.error().text() << "\n" << agent.text(Output::Err);
    auto input = (*chromium)->waitForType("open", "input", 30s);
    ASSERT_TRUE(input) << input.error().text();
    ASSERT_FALSE((*chromium)->send({{"type", "stats"}}));
    auto stats = (*chromium)->waitForType("stats", 30s);
    ASSERT_TRUE(stats) << stats.error().text();
    ASSERT_TRUE((*stats)["pair"].is_object()) << stats->dump();
    EXPECT_EQ((*stats)["pair"]["local"].value("candidateType", ""), "relay") << stats->dump();
    toChromium.request_stop();
    toChromium.join();
    EXPECT_EQ(server_->log().find(kSecret), std::string::npos);
}

// The agent fetches /config once at start-up; a credential from then that has
// run out is fetched again before the next connection.
TEST_F(ShortLivedTurn, AgentFetchesAgainWhenItsCredentialRunsOut) {
    constexpr int kShortTtl = 2;
    startServer(kShortTtl);
    std::string code = startAgent();
    ASSERT_FALSE(code.empty());
    // The start-up credential expires by this second at the latest; the
    // relay must see it expired (this waits on the clock, not on a thread).
    int64_t expired = unixNow() + kShortTtl + 1;
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(expired)));

    Client viewer(server_->wsUrl());
    viewer.send(R"({"type":"join","session":")" + code + R"("})");
    ASSERT_TRUE(viewer.next("joined"));
    // With the start-up credential the relay would refuse the agent (401)
    // and see no allocation at all.
    auto user = turn_.waitForAllocatedUser(30s);
    ASSERT_TRUE(user) << user.error().text() << "\n" << agent_->text(Output::Err);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*user, m, std::regex("([0-9]+):viewer"))) << *user;
    EXPECT_GE(std::stoll(m[1].str()), expired + kShortTtl);
    ASSERT_TRUE(viewer.next("offer"));
    EXPECT_EQ(agent_->text(Output::Err).find("could not refresh ICE config"), std::string::npos)
        << agent_->text(Output::Err);
}

}  // namespace
}  // namespace qr::server::test
