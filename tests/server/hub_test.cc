#include "server/hub.h"

#include <gtest/gtest.h>

#include <map>

#include "server/memory_registry.h"
#include "totp/totp.h"

namespace qr::server {
namespace {

using namespace std::chrono_literals;

const std::string kHubSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr int64_t kUnixNow = 1111111109;

struct FakeConn : Conn {
    std::vector<signal::Msg> sent;
    bool closed = false;
    void send(const signal::Msg& m) override { sent.push_back(m); }
    void close() override { closed = true; }
};

class HubTest : public ::testing::Test {
  protected:
    HubTest()
        : hub_(registry_, [this] {
              HubOptions o;
              o.maxFailures = 5;
              o.failureWindow = 60s;
              o.steadyNow = [this] { return now_; };
              o.unixNow = [] { return kUnixNow; };
              return o;
          }()) {}

    ConnId connect(const std::string& addr = "10.0.0.1") {
        auto c = std::make_shared<FakeConn>();
        ConnId id = hub_.attach(c, addr);
        conns_[id] = c;
        return id;
    }
    void say(ConnId id, const std::string& json) { hub_.onMessage(id, json); }
    // The types sent to a connection since the last call, forgetting them.
    std::vector<std::string> heard(ConnId id) {
        std::vector<std::string> out;
        for (auto& m : conns_[id]->sent) out.push_back(m.Type);
        last_[id] = conns_[id]->sent;
        conns_[id]->sent.clear();
        return out;
    }
    const signal::Msg& lastMsg(ConnId id) { return last_[id].back(); }
    bool closed(ConnId id) { return conns_[id]->closed; }
    void drop(ConnId id) { hub_.onClose(id); }

    ConnId agentOneOff(const std::string& code = "123456789") {
        ConnId a = connect("10.0.0.9");
        say(a, R"({"type":"register","session":")" + code + R"("})");
        EXPECT_EQ(heard(a), std::vector<std::string>{"registered"});
        return a;
    }
    ConnId agentHosting(const std::string& secret = "") {
        ConnId a = connect("10.0.0.9");
        std::string reg = R"({"type":"register","session":"dev1","password":"pw","name":"box",)"
                          R"("hosting":true)";
        if (!secret.empty()) reg += R"(,"totpSecret":")" + secret + R"(","totp":"000000")";
        say(a, reg + "}");
        EXPECT_EQ(heard(a), std::vector<std::string>{"registered"});
        return a;
    }
    ConnId joined(const std::string& join, const std::string& addr = "10.0.0.1") {
        ConnId v = connect(addr);
        say(v, join);
        return v;
    }

    MemoryRegistry registry_;
    FailureLimiter::Clock::time_point now_ = FailureLimiter::Clock::time_point{} + 1000s;
    Hub hub_;
    std::map<ConnId, std::shared_ptr<FakeConn>> conns_;
    std::map<ConnId, std::vector<signal::Msg>> last_;
};

using Types = std::vector<std::string>;

TEST_F(HubTest, OneOffJoinRelaysBothWaysAndViewerLeaving) {
    ConnId a = agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(a), Types{"peer-joined"});

    // Candidates may come before the offer; both go through unchanged.
    say(a,
        R"({"type":"candidate","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
    say(a, R"({"type":"offer","payload":{"type":"offer","sdp":"v=0\r\n"}})");
    EXPECT_EQ(heard(v), (Types{"candidate", "offer"}));
    EXPECT_EQ(lastMsg(v).Payload.text(), R"({"type":"offer","sdp":"v=0\r\n"})");
    say(v, R"({"type":"answer","payload":{"type":"answer","sdp":"v=0\r\n"}})");
    say(v, R"({"type":"candidate","payload":{"candidate":"candidate:2","sdpMid":"0"}})");
    EXPECT_EQ(heard(a), (Types{"answer", "candidate"}));
    EXPECT_EQ(lastMsg(a).Payload.text(), R"({"candidate":"candidate:2","sdpMid":"0"})");
    // A message without payload, or of a type not relayed, goes nowhere.
    say(v, R"({"type":"answer"})");
    say(v, R"({"type":"register-nope"})");
    say(a, R"({"type":"answer","payload":{}})");
    EXPECT_EQ(heard(a), Types{});
    EXPECT_EQ(heard(v), Types{});

    drop(v);
    EXPECT_EQ(heard(a), Types{"peer-left"});
    // The agent is free for the next viewer.
    ConnId v2 = joined(R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v2), Types{"joined"});
}

TEST_F(HubTest, ViewerLeaveMessage) {
    ConnId a = agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"123456789"})");
    heard(a);
    heard(v);
    say(v, R"({"type":"leave"})");
    EXPECT_EQ(heard(a), Types{"peer-left"});
    say(v, R"({"type":"answer","payload":{}})");
    EXPECT_EQ(heard(a), Types{});
    say(v, R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v), Types{"joined"});
}

TEST_F(HubTest, HostingCredentials) {
    struct Case {
        const char* name;
        std::string password;
        int totpStep;  // offset from the current step; 99: no code
        bool withSecret;
        bool admitted;
    } cases[] = {
        {"right password", "pw", 99, false, true},    {"wrong password", "pW", 99, false, false},
        {"no password", "", 99, false, false},        {"2fa right", "pw", 0, true, true},
        {"2fa previous step", "pw", -1, true, true},  {"2fa next step", "pw", 1, true, true},
        {"2fa two steps old", "pw", -2, true, false}, {"2fa no code", "pw", 99, true, false},
        {"2fa wrong password", "x", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now_ += 61s;  // each case with a clean failure count
        ConnId a = agentHosting(c.withSecret ? kHubSecret : "");
        std::string join = R"({"type":"join","session":"dev1","password":")" + c.password + "\"";
        if (c.totpStep != 99)
            join += R"(,"totp":")" +
                    totp::generate(kHubSecret, static_cast<uint64_t>(kUnixNow / 30 + c.totpStep)) +
                    "\"";
        ConnId v = joined(join + "}", "10.1.0." + std::to_string(a));
        auto got = heard(v);
        if (c.admitted) {
            EXPECT_EQ(got, Types{"joined"});
            EXPECT_EQ(lastMsg(v).Name, "box");
            EXPECT_EQ(heard(a), Types{"peer-joined"});
        } else {
            EXPECT_EQ(got, Types{"error"});
            EXPECT_EQ(lastMsg(v).Error, kDenied);
            EXPECT_EQ(heard(a), Types{});
            EXPECT_FALSE(closed(v));  // it may try again
        }
        drop(v);
        drop(a);
    }
}

TEST_F(HubTest, UnknownSessionIsDenied) {
    agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"999999999"})");
    EXPECT_EQ(heard(v), Types{"error"});
    EXPECT_EQ(lastMsg(v).Error, kDenied);
}

TEST_F(HubTest, FailedJoinsAreLimitedPerAddress) {
    ConnId a = agentHosting();
    ConnId v = connect("10.0.0.5");
    for (int i = 0; i < 5; ++i)
        say(v, R"({"type":"join","session":"nope)" + std::to_string(i) + R"("})");
    heard(v);
    // The right password from that address is refused while it is blocked...
    say(v, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v), Types{"error"});
    EXPECT_EQ(lastMsg(v).Error, kRateLimited);
    EXPECT_EQ(heard(a), Types{});
    // ...while another address gets in.
    ConnId other = joined(R"({"type":"join","session":"dev1","password":"pw"})", "10.0.0.6");
    EXPECT_EQ(heard(other), Types{"joined"});
    drop(other);
    heard(a);
    // After the window the address may try again.
    now_ += 61s;
    say(v, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v), Types{"joined"});
}

TEST_F(HubTest, FailedJoinsAreLimitedPerSession) {
    agentHosting();
    for (int i = 0; i < 5; ++i) {
        ConnId v = joined(R"({"type":"join","session":"dev1","password":"guess"})",
                          "10.2.0." + std::to_string(i));
        EXPECT_EQ(heard(v), Types{"error"});
    }
    ConnId v = joined(R"({"type":"join","session":"dev1","password":"pw"})", "10.3.0.1");
    EXPECT_EQ(heard(v), Types{"error"});
    EXPECT_EQ(lastMsg(v).Error, kRateLimited);
    now_ += 60s;
    say(v, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v), Types{"joined"});
}

TEST_F(HubTest, BusyAgentRefusesSecondViewer) {
    ConnId a = agentOneOff();
    ConnId v1 = joined(R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v1), Types{"joined"});
    ConnId v2 = joined(R"({"type":"join","session":"123456789"})", "10.0.0.2");
    EXPECT_EQ(heard(v2), Types{"error"});
    EXPECT_EQ(lastMsg(v2).Error, kBusy);
    EXPECT_EQ(heard(a), Types{"peer-joined"});  // only the first
    // Busy is not a failed attempt: repeating it never rate-limits.
    for (int i = 0; i < 6; ++i) say(v2, R"({"type":"join","session":"123456789"})");
    heard(v2);
    EXPECT_EQ(lastMsg(v2).Error, kBusy);
    drop(v1);
    say(v2, R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v2), Types{"joined"});
}

TEST_F(HubTest, ByeReachesViewerAsDeclined) {
    ConnId a = agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"123456789"})");
    heard(v);
    heard(a);
    say(a, R"({"type":"bye"})");
    EXPECT_EQ(heard(v), Types{"declined"});
    // Nothing relays any more; the viewer may ask again.
    say(v, R"({"type":"answer","payload":{}})");
    EXPECT_EQ(heard(a), Types{});
    say(v, R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(a), Types{"peer-joined"});
}

TEST_F(HubTest, AgentGoneEndsViewerSession) {
    ConnId a = agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"123456789"})");
    heard(v);
    drop(a);
    EXPECT_EQ(heard(v), Types{"peer-left"});
    EXPECT_FALSE(registry_.find("123456789"));
    say(v, R"({"type":"join","session":"123456789"})");
    EXPECT_EQ(heard(v), Types{"error"});
}

TEST_F(HubTest, OneOffCodeGoesToNewestRegistration) {
    ConnId a1 = agentOneOff();
    ConnId v = joined(R"({"type":"join","session":"123456789"})");
    heard(v);
    ConnId a2 = agentOneOff();
    EXPECT_EQ(heard(a1), (Types{"peer-joined", "error"}));
    EXPECT_EQ(lastMsg(a1).Error, kReplaced);
    EXPECT_TRUE(closed(a1));
    EXPECT_EQ(heard(v), Types{"peer-left"});
    // What the old connection still sends before it is gone changes nothing.
    say(a1, R"({"type":"register","session":"123456789"})");
    EXPECT_EQ(heard(a1), Types{});
    EXPECT_EQ(heard(a2), Types{});
    // The old connection ending later does not remove its successor.
    drop(a1);
    ConnId v2 = joined(R"({"type":"join","session":"123456789"})", "10.0.0.2");
    EXPECT_EQ(heard(v2), Types{"joined"});
    EXPECT_EQ(heard(a2), Types{"peer-joined"});
}

TEST_F(HubTest, HostingSessionTakenOverOnlyWithItsPassword) {
    ConnId a1 = agentHosting();
    ConnId intruder = connect("10.9.9.9");
    say(intruder, R"({"type":"register","session":"dev1","password":"other","hosting":true})");
    EXPECT_EQ(heard(intruder), Types{"error"});
    EXPECT_EQ(lastMsg(intruder).Error, kOnline);
    EXPECT_TRUE(closed(intruder));
    ConnId oneOff = connect("10.9.9.9");
    say(oneOff, R"({"type":"register","session":"dev1"})");
    EXPECT_EQ(heard(oneOff), Types{"error"});
    EXPECT_EQ(heard(a1), Types{});
    // Still the first agent's session.
    ConnId v = joined(R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(a1), Types{"peer-joined"});
    drop(v);
    heard(a1);
    // The same device reconnecting proves the password and replaces it.
    ConnId a2 = agentHosting();
    EXPECT_EQ(heard(a1), Types{"error"});
    EXPECT_EQ(lastMsg(a1).Error, kReplaced);
    ConnId v2 = joined(R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v2), Types{"joined"});
    EXPECT_EQ(heard(a2), Types{"peer-joined"});
}

TEST_F(HubTest, RegistrationsRefused) {
    struct Case {
        const char* msg;
        const char* error;
    } cases[] = {
        {R"({"type":"register"})", "bad session"},
        {R"({"type":"register","session":"a\u0001b"})", "bad session"},
        {R"({"type":"register","session":"dev","hosting":true})",
         "a hosting registration needs a password"},
    };
    for (const auto& c : cases) {
        ConnId a = connect();
        say(a, c.msg);
        EXPECT_EQ(heard(a), Types{"error"}) << c.msg;
        EXPECT_EQ(lastMsg(a).Error, c.error) << c.msg;
        EXPECT_TRUE(closed(a)) << c.msg;
    }
    ConnId a = agentOneOff();
    say(a, R"({"type":"register","session":"555555555"})");
    EXPECT_EQ(heard(a), Types{"error"});
    EXPECT_TRUE(closed(a));
}

TEST_F(HubTest, UndecodableMessageEndsConnection) {
    ConnId a = connect();
    say(a, R"({"type":"register","hosting":"yes"})");
    EXPECT_EQ(heard(a), Types{"error"});
    EXPECT_TRUE(closed(a));
}

TEST_F(HubTest, DeviceListHasHostingAgentsOnly) {
    agentOneOff();
    ConnId h = agentHosting();
    auto list = hub_.devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].session, "dev1");
    EXPECT_EQ(list[0].name, "box");
    EXPECT_FALSE(list[0].busy);
    joined(R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_TRUE(hub_.devices().at(0).busy);
    drop(h);
    EXPECT_TRUE(hub_.devices().empty());
}

}  // namespace
}  // namespace qr::server
