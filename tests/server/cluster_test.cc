// Two server instances sharing their registry through a real redis-server,
// behind a real haproxy (round robin, WebSocket passthrough, health checks
// on /healthz), all on loopback and started here.
#include "cluster.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/wait_until.h"
#include "totp/totp.h"

namespace qr::server::test {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

const std::string kToken = "op-token-55";
const char kOffer[] = R"({"type":"offer","payload":{"type":"offer","sdp":"v=0\r\n"}})";
const char kAnswer[] = R"({"type":"answer","payload":{"type":"answer","sdp":"v=0\r\n"}})";

class Cluster : public ::testing::Test {
  protected:
    void waitRegistry(ServerProcess& s) { ASSERT_TRUE(s.waitLog("event=registry-available")); }
    // Waits until the log holds `text` `n` times.
    static bool waitCount(ServerProcess& s, const std::string& text, size_t n) {
        return s.child().waitFor(
            Output::Err, [&](const std::string& log) { return count(log, text) >= n; }, 15s);
    }
    static size_t count(const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    std::string dump() { return c_.dump(); }
    // Neither the logs nor Redis hold any of `secrets`.
    void expectNowhere(const std::vector<std::string>& secrets) {
        std::string everything = c_.logs() + c_.dump();
        for (const auto& s : secrets)
            EXPECT_EQ(everything.find(s), std::string::npos) << s << " in:\n" << everything;
    }
    void startRedis() { c_.startRedis(); }

    ServerCluster c_{{"-operator-token", kToken}};
    std::unique_ptr<ServerProcess>& a_ = c_.a;
    std::unique_ptr<ServerProcess>& b_ = c_.b;
    std::unique_ptr<Child>& redis_ = c_.redis;
    uint16_t proxyPort_ = c_.proxyPort();
};

// An agent on one instance, its viewers on the other: relay both ways,
// "bye", "peer-left" either way, the device list of every instance, and a
// two-factor code checked where the secret is.
TEST_F(Cluster, AgentAndViewerOnDifferentInstances) {
    waitRegistry(*a_);
    waitRegistry(*b_);
    // Every command the instances send Redis, to look for secrets in.
    Child::Options mo;
    mo.searchPath = true;
    mo.env = {{"REDISCLI_AUTH", kClusterRedisPassword}};
    std::vector<std::string> monitorArgs = c_.cliArgs();
    monitorArgs.push_back("MONITOR");
    Child monitor(monitorArgs, mo);
    ASSERT_TRUE(monitor.waitForText(Output::Out, "OK", 10s));
    Client agent(a_->wsUrl());
    agent.send(
        R"({"type":"register","session":"dev1","password":"hosting-pw-77","hosting":true,"name":"box"})");
    ASSERT_TRUE(agent.next("registered"));

    Client viewer(b_->wsUrl());
    viewer.send(R"({"type":"join","session":"dev1","password":"nope"})");
    auto denied = viewer.next("error");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->Error, "access denied");
    viewer.send(R"({"type":"join","session":"dev1","password":"hosting-pw-77"})");
    auto joined = viewer.next("joined");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->Name, "box");
    EXPECT_TRUE(joined->Hosting);
    ASSERT_TRUE(agent.next("peer-joined"));
    agent.send(kOffer);
    auto offer = viewer.next("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Payload.text(), R"({"type":"offer","sdp":"v=0\r\n"})");
    viewer.send(kAnswer);
    auto answer = agent.next("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Payload.text(), R"({"type":"answer","sdp":"v=0\r\n"})");
    viewer.send(R"({"type":"candidate","payload":{"candidate":"candidate:1","sdpMid":"0"}})");
    ASSERT_TRUE(agent.next("candidate"));

    // Busy on every instance, and listed as such by both.
    Client second(a_->wsUrl());
    second.send(R"({"type":"join","session":"dev1","password":"hosting-pw-77"})");
    auto busy = second.next("error");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->Error, "busy: another viewer is connected");
    for (ServerProcess* s : {a_.get(), b_.get()}) {
        auto list = httpGet(s->port(), "/devices", "Bearer " + kToken);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body,
                  "{\"devices\":[{\"session\":\"dev1\",\"name\":\"box\",\"busy\":true}]}\n");
    }

    agent.send(R"({"type":"bye"})");
    ASSERT_TRUE(viewer.next("declined"));
    viewer.send(R"({"type":"join","session":"dev1","password":"hosting-pw-77"})");
    ASSERT_TRUE(viewer.next("joined"));
    ASSERT_TRUE(agent.next("peer-joined"));
    viewer.close();
    ASSERT_TRUE(agent.next("peer-left"));

    // A one-off code the other way round, and the agent going away.
    Client oneOff(b_->wsUrl());
    oneOff.send(R"({"type":"register","session":"428175093"})");
    ASSERT_TRUE(oneOff.next("registered"));
    Client v2(a_->wsUrl());
    v2.send(R"({"type":"join","session":"428175093"})");
    ASSERT_TRUE(v2.next("joined"));
    ASSERT_TRUE(oneOff.next("peer-joined"));
    oneOff.close();
    ASSERT_TRUE(v2.next("peer-left"));
    v2.send(R"({"type":"join","session":"428175093"})");
    auto gone = v2.next("error");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Error, "access denied");

    // Two-factor codes: the secret stays with the agent's instance.
    const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    Client totpAgent(b_->wsUrl());
    totpAgent.send(R"({"type":"register","session":"dev2","password":"pw-2fa-31","hosting":true,)"
                   R"("totpSecret":")" +
                   secret + R"("})");
    ASSERT_TRUE(totpAgent.next("registered"));
    Client v3(a_->wsUrl());
    v3.send(R"({"type":"join","session":"dev2","password":"pw-2fa-31","totp":"000000"})");
    ASSERT_TRUE(v3.next("error"));
    auto code = totp::generate(secret, static_cast<uint64_t>(std::time(nullptr) / 30));
    v3.send(R"({"type":"join","session":"dev2","password":"pw-2fa-31","totp":")" + code + "\"}");
    ASSERT_TRUE(v3.next("joined"));
    ASSERT_TRUE(totpAgent.next("peer-joined"));

    ASSERT_TRUE(b_->waitLog("event=join "));
    expectNowhere(
        {"hosting-pw-77", "428175093", "pw-2fa-31", secret, kClusterRedisPassword, kClusterKey});
    ASSERT_TRUE(monitor.waitForText(Output::Out, "PUBLISH", 5s));
    monitor.kill();
    monitor.drain(5s);
    const std::string& seen = monitor.text(Output::Out);
    EXPECT_NE(seen.find("HGETALL"), std::string::npos) << seen;
    for (const std::string& s :
         {std::string("hosting-pw-77"), std::string("428175093"), std::string("pw-2fa-31"), secret,
          kClusterRedisPassword, kClusterKey})
        EXPECT_EQ(seen.find(s), std::string::npos) << s << " sent to Redis:\n" << seen;
}

// Wrong passwords sent to both instances add up to one limit.
TEST_F(Cluster, FailedJoinsCountAcrossInstances) {
    waitRegistry(*a_);
    waitRegistry(*b_);
    Client agent(a_->wsUrl());
    agent.send(R"({"type":"register","session":"dev","password":"right-pw","hosting":true})");
    ASSERT_TRUE(agent.next("registered"));
    Client onA(a_->wsUrl());
    Client onB(b_->wsUrl());
    for (int i = 0; i < 5; ++i) {
        Client& v = i % 2 == 0 ? onA : onB;
        v.send(R"({"type":"join","session":"dev","password":"wrong-pw"})");
        auto e = v.next("error");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Error, "access denied");
    }
    // Each instance counts in Redis as it denies, and the other instance
    // reads the count over a connection of its own: the count of the last
    // denial is there before the next join is looked at.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const auto& k : c_.keys())
                if (k.rfind("qr:f:", 0) == 0 && c_.cli({"GET", k}).rfind("5", 0) == 0) return true;
            return false;
        },
        20s))
        << dump();
    // Each instance saw fewer than five itself. The answer may wait out the
    // address's growing delay on a slow machine.
    for (Client* v : {&onB, &onA}) {
        v->send(R"({"type":"join","session":"dev","password":"right-pw"})");
        auto e = v->next("error", 45s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Error, "too many failed attempts, try again later");
    }
}

// The device records are shared: an offline device's ID is refused to
// another password on the other instance and given back to its own there;
// a two-factor code admits once even after its agent moved instances,
// wherever the next viewer lands; Redis holds only salted hashes.
TEST_F(Cluster, DeviceRecordsSharedByInstances) {
    waitRegistry(*a_);
    waitRegistry(*b_);
    const char kOwner[] =
        R"({"type":"register","session":"dev-sq","password":"owner-pw-61","hosting":true,"name":"box"})";
    {
        Client owner(a_->wsUrl());
        owner.send(kOwner);
        ASSERT_TRUE(owner.next("registered"));
    }
    ASSERT_TRUE(a_->waitLog("event=agent-gone")) << a_->log();
    struct Case {
        const char* name;
        const char* msg;
    } squatters[] = {
        {"other password",
         R"({"type":"register","session":"dev-sq","password":"squat-pw-62","hosting":true})"},
        {"as a one-off code", R"({"type":"register","session":"dev-sq"})"},
    };
    for (const auto& c : squatters) {
        SCOPED_TRACE(c.name);
        Client squatter(b_->wsUrl());
        squatter.send(c.msg);
        auto refused = squatter.next("error");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->Error, "device ID registered with another password");
        EXPECT_TRUE(squatter.ended());
    }
    ASSERT_TRUE(b_->waitLog("event=register-refused")) << b_->log();
    {
        Client owner(b_->wsUrl());
        owner.send(kOwner);
        ASSERT_TRUE(owner.next("registered"));
    }

    const std::string secret = "KRUGS4ZANFZSAYJAON2HE2LOM4QGK6DB";
    const std::string reg =
        R"({"type":"register","session":"dev-2fa","password":"pw-2fa-63","hosting":true,)"
        R"("totpSecret":")" +
        secret + R"("})";
    auto code = totp::generate(secret, static_cast<uint64_t>(std::time(nullptr) / 30));
    const std::string join =
        R"({"type":"join","session":"dev-2fa","password":"pw-2fa-63","totp":")" + code + "\"}";
    {
        Client agent(a_->wsUrl());
        agent.send(reg);
        ASSERT_TRUE(agent.next("registered"));
        Client viewer(b_->wsUrl());
        viewer.send(join);
        ASSERT_TRUE(viewer.next("joined"));
        ASSERT_TRUE(agent.next("peer-joined"));
    }
    // The agent comes back on the other instance; the used code stays used.
    Client moved(b_->wsUrl());
    moved.send(reg);
    ASSERT_TRUE(moved.next("registered"));
    for (ServerProcess* s : {a_.get(), b_.get()}) {
        Client again(s->wsUrl());
        again.send(join);
        auto denied = again.next("error");
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->Error, "access denied");
    }
    EXPECT_FALSE(moved.next("peer-joined", 0ms));

    // One record per device, under a keyed name, expiring after the TTL.
    std::vector<std::string> devices;
    for (const auto& k : c_.keys())
        if (k.rfind("qr:d:", 0) == 0) devices.push_back(k);
    ASSERT_EQ(devices.size(), 2u) << dump();
    for (const auto& k : devices) {
        EXPECT_EQ(k.find("dev-"), std::string::npos) << k;
        std::string record = c_.cli({"HGETALL", k});
        for (const char* field : {"salt", "hash", "iterations", "lastSeen", "totpStep", "name"})
            EXPECT_NE(record.find(field), std::string::npos) << field << " in " << record;
        long ttl = std::stol(c_.cli({"TTL", k}));
        EXPECT_GT(ttl, 30L * 24 * 3600 - 120) << k;
        EXPECT_LE(ttl, 30L * 24 * 3600) << k;
    }
    expectNowhere(
        {"owner-pw-61", "squat-pw-62", "pw-2fa-63", secret, kClusterRedisPassword, kClusterKey});
}

// An instance killed mid-session: its viewer hears "peer-left", its agent
// comes back through the proxy, a viewer joins it again, and the dead
// instance's keys expire.
TEST_F(Cluster, KilledInstance) {
    waitRegistry(*a_);
    waitRegistry(*b_);
    TempDir home("qr-home");
    Child::Options o;
    o.err = testsupport::Stream::Pipe;
    o.env = {{"HOME", home.path()},        {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},    {"WAYLAND_DISPLAY", std::nullopt},
             {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
    Child agent({kAgentProgram, "-server", "http://127.0.0.1:" + std::to_string(proxyPort_),
                 "-codec", "jpeg"},
                o);
    ASSERT_TRUE(agent.waitForText(Output::Err, "registered, waiting for viewer", 30s))
        << agent.text(Output::Err);
    std::smatch m;
    std::string out = agent.text(Output::Out);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("远程接入码 :  ([0-9]{9})"))) << out;
    std::string code = m[1];
    // The instance holding the agent, as its record in Redis says.
    std::smatch inst;
    std::string records = dump();
    ASSERT_TRUE(std::regex_search(records, inst, std::regex("instance\n([0-9a-f]+)"))) << records;
    std::string dead = inst[1];
    bool onA = a_->log().find("instance=" + dead) != std::string::npos;
    std::unique_ptr<ServerProcess>& holder = onA ? a_ : b_;
    std::unique_ptr<ServerProcess>& other = onA ? b_ : a_;
    ASSERT_NE(holder->log().find("instance=" + dead), std::string::npos);

    Client viewer(other->wsUrl());
    viewer.send(R"({"type":"join","session":")" + code + "\"}");
    ASSERT_TRUE(viewer.next("joined"));

    holder->child().signal(SIGKILL);
    holder->child().wait(10s);
    // Its instance key lapses: the viewer's partner is gone.
    ASSERT_TRUE(viewer.next("peer-left", 10s)) << other->log() << dump();
    ASSERT_TRUE(other->waitLog("event=register ")) << other->log();
    viewer.send(R"({"type":"join","session":")" + code + "\"}");
    ASSERT_TRUE(viewer.next("joined", 10s));
    // Nothing of the dead instance is left in Redis.
    ASSERT_TRUE(testsupport::waitUntil([&] { return dump().find(dead) == std::string::npos; }, 8s))
        << dump();
    holder.reset();
    EXPECT_NE(dump().find("qr:s:"), std::string::npos);
    EXPECT_EQ(dump().find(code), std::string::npos);
}

// Redis stopped for ten seconds: a pair on one instance goes on, new joins
// are told to try again, /healthz says 503, and everything returns once
// Redis is back, without a restart.
TEST_F(Cluster, RedisStopped) {
    waitRegistry(*a_);
    waitRegistry(*b_);
    Client agent(a_->wsUrl());
    agent.send(R"({"type":"register","session":"dev","password":"pw-9","hosting":true})");
    ASSERT_TRUE(agent.next("registered"));
    Client viewer(a_->wsUrl());
    viewer.send(R"({"type":"join","session":"dev","password":"pw-9"})");
    ASSERT_TRUE(viewer.next("joined"));
    ASSERT_TRUE(agent.next("peer-joined"));
    Client other(b_->wsUrl());
    other.send(R"({"type":"register","session":"dev-b","password":"pw-b","hosting":true})");
    ASSERT_TRUE(other.next("registered"));

    redis_->signal(SIGTERM);
    redis_->wait(10s);
    auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(a_->waitLog("event=registry-unavailable"));
    ASSERT_TRUE(b_->waitLog("event=registry-unavailable"));
    EXPECT_EQ(statusOf(a_->port(), "/healthz"), 503);
    agent.send(kOffer);
    ASSERT_TRUE(viewer.next("offer"));
    viewer.send(kAnswer);
    ASSERT_TRUE(agent.next("answer"));
    Client late(a_->wsUrl());
    late.send(R"({"type":"join","session":"dev-b","password":"pw-b"})");
    auto e = late.next("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error, "service unavailable, try again");
    // The proxy finds no healthy instance either.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return statusOf(proxyPort_, "/healthz") == 503; }, 5s));

    testsupport::waitUntil([&] { return std::chrono::steady_clock::now() - stoppedAt > 10s; }, 11s);
    startRedis();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return statusOf(a_->port(), "/healthz") == 200 &&
                   statusOf(b_->port(), "/healthz") == 200;
        },
        10s));
    // One line each way, on each instance.
    for (ServerProcess* s : {a_.get(), b_.get()}) {
        ASSERT_TRUE(waitCount(*s, "event=registry-available", 2)) << s->log();
        EXPECT_EQ(count(s->log(), "event=registry-unavailable"), 1u) << s->log();
        EXPECT_EQ(count(s->log(), "event=registry-available"), 2u) << s->log();
    }
    // B's agent, registered before, is found again from A.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return dump().find("dev-b") != std::string::npos; }, 5s));
    late.send(R"({"type":"join","session":"dev-b","password":"pw-b"})");
    ASSERT_TRUE(late.next("joined"));
    ASSERT_TRUE(other.next("peer-joined"));
    EXPECT_FALSE(agent.ended(0ms));
    // The restarted Redis kept nothing: the instances wrote their online
    // devices' records again, and their IDs stay held once offline.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            size_t n = 0;
            for (const auto& k : c_.keys()) n += k.rfind("qr:d:", 0) == 0;
            return n == 2;
        },
        5s))
        << dump();
    late.close();
    other.close();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return dump().find("device\ndev-b") == std::string::npos; }, 5s))
        << dump();
    Client squatter(a_->wsUrl());
    squatter.send(
        R"({"type":"register","session":"dev-b","password":"squat-pw-64","hosting":true})");
    auto taken = squatter.next("error");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Error, "device ID registered with another password");
    expectNowhere({"pw-9", "pw-b", "squat-pw-64", kClusterRedisPassword, kClusterKey});
}

// A Redis that stops answering without closing its connections (stopped
// with SIGSTOP): found out by the replies that do not come, and back once
// it answers again.
TEST_F(Cluster, RedisThatStopsAnswering) {
    waitRegistry(*a_);
    redis_->signal(SIGSTOP);
    ASSERT_TRUE(a_->waitLog("event=registry-unavailable")) << a_->log();
    EXPECT_NE(a_->log().find("why=\"no reply\""), std::string::npos) << a_->log();
    EXPECT_EQ(statusOf(a_->port(), "/healthz"), 503);
    redis_->signal(SIGCONT);
    ASSERT_TRUE(waitCount(*a_, "event=registry-available", 2)) << a_->log();
    EXPECT_EQ(statusOf(a_->port(), "/healthz"), 200);
    Client agent(a_->wsUrl());
    agent.send(R"({"type":"register","session":"987654321"})");
    ASSERT_TRUE(agent.next("registered"));
}

// A wrong Redis password: said once (without the password), and the
// instance is unhealthy.
TEST_F(Cluster, WrongRedisPassword) {
    ServerProcess wrong(c_.instanceArgs(), {},
                        {{"QUORVALE_SIGNAL_REDIS_PASSWORD", "not-the-redis-pw-4"}});
    ASSERT_TRUE(wrong.waitLog("event=registry-unavailable")) << wrong.log();
    EXPECT_EQ(statusOf(wrong.port(), "/healthz"), 503);
    Client viewer(wrong.wsUrl());
    viewer.send(R"({"type":"join","session":"123456789"})");
    auto e = viewer.next("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error, "service unavailable, try again");
    EXPECT_EQ(wrong.log().find("not-the-redis-pw-4"), std::string::npos) << wrong.log();
    EXPECT_EQ(count(wrong.log(), "event=registry-unavailable"), 1u) << wrong.log();
}

}  // namespace
}  // namespace qr::server::test
