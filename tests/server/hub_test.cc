#include "server/hub.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "base/log.h"
#include "held_device_store.h"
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
        : hub_(registry_, devices_, [this] {
              HubOptions o;
              o.steadyNow = [this] { return now_; };
              o.unixNow = [this] { return unixNow_; };
              o.defer = [this](SteadyClock::duration d, std::function<void()> task) {
                  deferred_.emplace(now_ + d, std::move(task));
              };
              return o;
          }()) {}

    // Moves the simulated clock on by `d`, running the deferred joins that
    // fall due on the way, in order.
    void advance(SteadyClock::duration d) { runUntil(now_ + d); }
    void runUntil(SteadyClock::time_point until) {
        while (!deferred_.empty() && deferred_.begin()->first <= until) {
            auto it = deferred_.begin();
            now_ = std::max(now_, it->first);
            auto task = std::move(it->second);
            deferred_.erase(it);
            task();
        }
        now_ = std::max(now_, until);
    }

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
    // The device list; the in-memory registry answers at once.
    std::vector<Hub::DeviceStatus> devices() {
        std::vector<Hub::DeviceStatus> out;
        bool answered = false;
        hub_.devices([&](Result<std::vector<Hub::DeviceStatus>> list) {
            answered = true;
            if (list) out = std::move(*list);
        });
        EXPECT_TRUE(answered);
        return out;
    }
    ConnId joined(const std::string& join, const std::string& addr = "10.0.0.1") {
        ConnId v = connect(addr);
        say(v, join);
        return v;
    }

    MemoryRegistry registry_;
    // Answers at once unless a test holds it.
    test::HeldDeviceStore devices_;
    SteadyClock::time_point now_ = SteadyClock::time_point{} + 1000s;
    int64_t unixNow_ = kUnixNow;
    std::multimap<SteadyClock::time_point, std::function<void()>> deferred_;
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
        now_ += 61s;     // each case with a clean failure count
        unixNow_ += 90;  // and in a time step of its own: each code admits once
        ConnId a = agentHosting(c.withSecret ? kHubSecret : "");
        std::string join = R"({"type":"join","session":"dev1","password":")" + c.password + "\"";
        if (c.totpStep != 99)
            join += R"(,"totp":")" +
                    totp::generate(kHubSecret, static_cast<uint64_t>(unixNow_ / 30 + c.totpStep)) +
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

TEST_F(HubTest, GuessesFromOneAddressWaitLongerAndLonger) {
    ConnId a = agentHosting();
    ConnId v = connect("10.0.0.5");
    std::vector<SteadyClock::duration> waits;
    for (int i = 0; i < 7; ++i) {
        auto start = now_;
        say(v, R"({"type":"join","session":"nope)" + std::to_string(i) + R"("})");
        ASSERT_EQ(heard(v).size(), 0u + (deferred_.empty() ? 1 : 0));
        if (!deferred_.empty()) {
            runUntil(deferred_.begin()->first);
            ASSERT_EQ(heard(v), Types{"error"});
        }
        EXPECT_EQ(lastMsg(v).Error, kDenied);
        waits.push_back(now_ - start);
    }
    // The first few cost nothing; then each waits longer than the last.
    EXPECT_EQ(waits[0], 0s);
    EXPECT_EQ(waits[2], 0s);
    for (size_t i = 4; i < waits.size(); ++i) EXPECT_GT(waits[i], waits[i - 1]) << i;
    // A join sent while one waits is refused at once.
    say(v, R"({"type":"join","session":"dev1","password":"pw"})");
    say(v, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(v), Types{"error"});
    EXPECT_EQ(lastMsg(v).Error, kRateLimited);
    // The right password from there is looked at after its wait...
    runUntil(deferred_.begin()->first);
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(a), Types{"peer-joined"});
    drop(v);
    heard(a);
    // ...while another network is not held up.
    ConnId other = joined(R"({"type":"join","session":"dev1","password":"pw"})", "10.9.0.6");
    EXPECT_EQ(heard(other), Types{"joined"});
}

TEST_F(HubTest, WrongPasswordsLockOutTheirAddressNotTheOwner) {
    agentHosting();
    ConnId attacker = connect("10.2.0.1");
    for (int i = 0; i < 5; ++i) {
        say(attacker, R"({"type":"join","session":"dev1","password":"guess"})");
        advance(1s);
        EXPECT_EQ(heard(attacker), Types{"error"});
        EXPECT_EQ(lastMsg(attacker).Error, kDenied);
    }
    say(attacker, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(attacker), Types{"error"});
    EXPECT_EQ(lastMsg(attacker).Error, kRateLimited);
    // Many addresses guessing slow the session down; they never lock the
    // owner out.
    for (int n = 0; n < 40; ++n) {
        ConnId g = connect("10." + std::to_string(100 + n) + ".0.1");
        for (int i = 0; i < 5; ++i) {
            say(g, R"({"type":"join","session":"dev1","password":"guess"})");
            advance(20s);
        }
    }
    ConnId owner = connect("10.3.0.1");
    auto start = now_;
    say(owner, R"({"type":"join","session":"dev1","password":"pw"})");
    advance(16s);
    EXPECT_EQ(heard(owner), Types{"joined"}) << lastMsg(owner).Error;
    EXPECT_GT(now_ - start, 0s);
}

TEST_F(HubTest, TypingAnAccessCodeWrongTwiceCostsNothing) {
    agentOneOff("123456789");
    ConnId v = connect("192.0.2.7");
    for (const char* code : {"123456788", "123465789"}) {
        say(v, std::string(R"({"type":"join","session":")") + code + R"("})");
        EXPECT_EQ(heard(v), Types{"error"});
        advance(1s);
    }
    say(v, R"({"type":"join","session":"123456789"})");
    advance(5s);
    EXPECT_EQ(heard(v), Types{"joined"});
}

// An attacker holding a whole network guesses one-off codes with one
// connection per address, as fast as the server answers, for a simulated
// hour; 100 codes are live. At the rate it reaches, hitting one of them
// must take more than a year on average. Meanwhile a user elsewhere who
// mistypes twice still gets in at the third try within 5 s.
TEST_F(HubTest, GuessingCodesFromOneNetworkTakesMoreThanAYear) {
    struct Network {
        const char* name;
        std::function<std::string(int)> address;
    } networks[] = {
        {"IPv4 /24", [](int i) { return "198.51.100." + std::to_string(i); }},
        {"IPv6 /48",
         [](int i) {
             char buf[64];
             std::snprintf(buf, sizeof buf, "2001:db8:66:%x::%x", i * 251, i + 1);
             return std::string(buf);
         }},
    };
    // A line for every refusal: kept from standard error (hundreds of
    // thousands of them), counted instead.
    long deniedLines = 0;
    log::Capture capture(
        [&](std::string_view line) {
            if (line.find("event=join-denied ") != std::string_view::npos) ++deniedLines;
        },
        log::Capture::Echo::Quiet);
    for (const auto& net : networks) {
        SCOPED_TRACE(net.name);
        deniedLines = 0;
        // Live codes start with 1; guesses start with 9, so each is a miss.
        for (int i = 0; i < 100; ++i) agentOneOff("1" + std::to_string(10000000 + i * 7919));
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> digits(0, 99999999);
        const int kConns = 256;
        std::vector<ConnId> conns;
        std::multimap<SteadyClock::time_point, int> sends;
        for (int i = 0; i < kConns; ++i) {
            conns.push_back(connect(net.address(i)));
            sends.emplace(now_, i);
        }
        std::vector<bool> waiting(kConns, false);
        long guesses = 0;
        const auto start = now_;
        const auto end = start + 1h;
        auto collect = [&](int i) {
            for (const auto& m : conns_[conns[i]]->sent) {
                if (m.Error == kDenied) ++guesses;
                // Refused: try again soon; answered: at once.
                sends.emplace(now_ + (m.Error == kRateLimited ? 2s : 1ms), i);
                waiting[i] = false;
            }
            conns_[conns[i]]->sent.clear();
        };
        while (now_ < end) {
            auto nextSend = sends.empty() ? end : sends.begin()->first;
            auto nextTask = deferred_.empty() ? end : deferred_.begin()->first;
            if (nextTask <= nextSend && nextTask < end) {
                runUntil(nextTask);
                for (int i = 0; i < kConns; ++i)
                    if (waiting[i]) collect(i);
                continue;
            }
            if (nextSend >= end) break;
            now_ = std::max(now_, nextSend);
            int i = sends.begin()->second;
            sends.erase(sends.begin());
            char code[16];
            std::snprintf(code, sizeof code, "9%08d", digits(rng));
            say(conns[i], std::string(R"({"type":"join","session":")") + code + R"("})");
            waiting[i] = true;
            collect(i);
        }
        double perSecond =
            static_cast<double>(guesses) / std::chrono::duration<double>(end - start).count();
        double meanSecondsToHit = (1e9 / 100) / perSecond;
        EXPECT_GT(meanSecondsToHit, 365.0 * 24 * 3600) << guesses << " guesses in 1 h";
        EXPECT_EQ(deniedLines, guesses) << "every wrong guess leaves its line";

        ConnId user = connect("203.0.113.20");
        say(user, R"({"type":"join","session":"110000001"})");
        advance(1s);
        say(user, R"({"type":"join","session":"100000001"})");
        advance(1s);
        heard(user);
        say(user, R"({"type":"join","session":"110000000"})");
        // Only the user's own join is let run; the attacker is still queued.
        auto userDeadline = now_ + 5s;
        while (heard(user).empty() && now_ < userDeadline) advance(100ms);
        EXPECT_EQ(lastMsg(user).Type, "joined") << lastMsg(user).Error;
        EXPECT_LE(now_, userDeadline);
        for (ConnId c : conns) drop(c);
        drop(user);
        now_ += 48h;  // the next network starts afresh
    }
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
    EXPECT_FALSE(registry_.peek("123456789"));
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

TEST_F(HubTest, DeviceIdIsKeptForItsFirstPassword) {
    ConnId a = agentHosting();
    drop(a);
    auto rec = devices_.local.peek("dev1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "box");
    EXPECT_EQ(rec->lastSeen, unixNow_);
    EXPECT_EQ(rec->password.hash.find("pw"), std::string::npos);
    EXPECT_TRUE(passwordMatches(rec->password, "pw"));
    // With the agent gone, the ID is still not for anyone else to take.
    struct Case {
        const char* name;
        const char* msg;
    } cases[] = {
        {"other password",
         R"({"type":"register","session":"dev1","password":"other","hosting":true})"},
        {"as a one-off code", R"({"type":"register","session":"dev1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnId squatter = connect("10.9.9.9");
        say(squatter, c.msg);
        EXPECT_EQ(heard(squatter), Types{"error"});
        EXPECT_EQ(lastMsg(squatter).Error, kTaken);
        EXPECT_TRUE(closed(squatter));
        drop(squatter);
    }
    EXPECT_FALSE(registry_.peek("dev1"));
    agentHosting();  // the owner comes back
}

TEST_F(HubTest, DeviceRecordsUnseenForTheTtlAreForgotten) {
    drop(agentHosting());
    unixNow_ += 29 * 24 * 3600;
    ConnId early = connect("10.9.9.9");
    say(early, R"({"type":"register","session":"dev1","password":"other","hosting":true})");
    EXPECT_EQ(heard(early), Types{"error"});
    EXPECT_EQ(lastMsg(early).Error, kTaken);
    unixNow_ += 2 * 24 * 3600;
    ConnId late = connect("10.9.9.8");
    say(late, R"({"type":"register","session":"dev1","password":"other","hosting":true})");
    EXPECT_EQ(heard(late), Types{"registered"});
}

TEST_F(HubTest, EachTotpCodeAdmitsOnce) {
    ConnId a = agentHosting(kHubSecret);
    auto code = [&](int offset) {
        return totp::generate(kHubSecret, static_cast<uint64_t>(unixNow_ / 30 + offset));
    };
    auto join = [&](ConnId v, const std::string& c) {
        say(v, R"({"type":"join","session":"dev1","password":"pw","totp":")" + c + "\"}");
        auto got = heard(v);
        if (got == Types{"joined"}) {
            say(v, R"({"type":"leave"})");
            heard(a);
        }
        return got == Types{"joined"};
    };
    ConnId v = connect("10.0.0.1");
    EXPECT_TRUE(join(v, code(0)));
    EXPECT_FALSE(join(v, code(0)));  // the same code again
    EXPECT_EQ(lastMsg(v).Error, kDenied);
    EXPECT_FALSE(join(v, code(-1)));  // an older step
    EXPECT_TRUE(join(v, code(1)));    // a later one
    ConnId other = connect("10.0.0.2");
    EXPECT_FALSE(join(other, code(1)));  // from elsewhere, too
    // A restarted registration keeps the device's used step.
    drop(a);
    a = agentHosting(kHubSecret);
    EXPECT_FALSE(join(other, code(1)));
    unixNow_ += 60;
    EXPECT_TRUE(join(other, code(0)));
}

// A store that answers later: the registration waits for it, and one
// whose connection has gone meanwhile leaves nothing behind.
TEST_F(HubTest, RegistrationWaitsForTheDeviceStore) {
    devices_.hold = true;
    ConnId a = connect("10.0.0.9");
    say(a, R"({"type":"register","session":"dev1","password":"pw","name":"box","hosting":true})");
    EXPECT_EQ(heard(a), Types{});
    EXPECT_FALSE(registry_.peek("dev1"));
    ConnId early = joined(R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(early), Types{"error"});
    EXPECT_EQ(lastMsg(early).Error, kDenied);
    devices_.releaseAll();
    EXPECT_EQ(heard(a), Types{"registered"});
    EXPECT_TRUE(registry_.peek("dev1"));
    EXPECT_TRUE(devices_.local.peek("dev1"));

    ConnId gone = connect("10.0.0.8");
    say(gone, R"({"type":"register","session":"dev2","password":"pw2","hosting":true})");
    ConnId code = connect("10.0.0.7");
    say(code, R"({"type":"register","session":"555555555"})");
    EXPECT_EQ(devices_.held(), 2u);
    drop(gone);
    drop(code);
    devices_.releaseAll();
    EXPECT_FALSE(registry_.peek("dev2"));
    EXPECT_FALSE(registry_.peek("555555555"));
    EXPECT_FALSE(devices_.local.peek("dev2"));
}

// Two registrations of a new device ID with different passwords, each
// finding no record before the other wrote one: the first write wins.
TEST_F(HubTest, RacingClaimsOfANewDeviceId) {
    devices_.hold = true;
    ConnId first = connect("10.0.0.9");
    ConnId second = connect("10.0.0.8");
    say(first, R"({"type":"register","session":"dev1","password":"pw","hosting":true})");
    say(second, R"({"type":"register","session":"dev1","password":"other","hosting":true})");
    devices_.releaseAll();
    EXPECT_EQ(heard(first), Types{"registered"});
    EXPECT_EQ(heard(second), Types{"error"});
    EXPECT_EQ(lastMsg(second).Error, kTaken);
    EXPECT_TRUE(closed(second));
    ASSERT_TRUE(devices_.local.peek("dev1"));
    EXPECT_TRUE(passwordMatches(devices_.local.peek("dev1")->password, "pw"));
}

// Viewers whose codes are claimed at the same time: one code admits one
// viewer, and a second code finds the agent taken by then.
TEST_F(HubTest, CodesClaimedAtOnce) {
    ConnId a = agentHosting(kHubSecret);
    auto code = [&](int offset) {
        return totp::generate(kHubSecret, static_cast<uint64_t>(unixNow_ / 30 + offset));
    };
    auto join = [](const std::string& c) {
        return R"({"type":"join","session":"dev1","password":"pw","totp":")" + c + "\"}";
    };
    devices_.hold = true;
    ConnId v1 = joined(join(code(0)), "10.0.0.1");
    ConnId v2 = joined(join(code(0)), "10.0.0.2");
    ConnId v3 = joined(join(code(1)), "10.0.0.3");
    EXPECT_EQ(heard(v1), Types{});
    devices_.releaseAll();
    EXPECT_EQ(heard(v1), Types{"joined"});
    EXPECT_EQ(heard(a), Types{"peer-joined"});
    EXPECT_EQ(heard(v2), Types{"error"});
    EXPECT_EQ(lastMsg(v2).Error, kDenied);
    EXPECT_EQ(heard(v3), Types{"error"});
    EXPECT_EQ(lastMsg(v3).Error, kBusy);

    // The agent goes while a viewer's code is claimed.
    say(v1, R"({"type":"leave"})");
    heard(a);
    unixNow_ += 60;
    ConnId v4 = joined(join(code(0)), "10.0.0.4");
    EXPECT_EQ(devices_.held(), 1u);
    drop(a);
    devices_.releaseAll();
    EXPECT_EQ(heard(v4), Types{"error"});
    EXPECT_EQ(lastMsg(v4).Error, kDenied);
}

// A store that cannot be reached decides nothing: what needs a record is
// told to come back, and nothing counts as a failure.
TEST_F(HubTest, DeviceStoreUnreachable) {
    ConnId a = agentHosting(kHubSecret);
    devices_.down = true;
    struct Case {
        const char* name;
        std::string msg;
    } cases[] = {
        {"hosting", R"({"type":"register","session":"dev2","password":"pw","hosting":true})"},
        {"one-off", R"({"type":"register","session":"555555555"})"},
        {"owner", R"({"type":"register","session":"dev1","password":"pw","hosting":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnId r = connect("10.0.0.8");
        say(r, c.msg);
        EXPECT_EQ(heard(r), Types{"error"});
        EXPECT_EQ(lastMsg(r).Error, kUnavailable);
        EXPECT_TRUE(closed(r));
    }
    EXPECT_FALSE(registry_.peek("dev2"));
    EXPECT_FALSE(registry_.peek("555555555"));
    EXPECT_FALSE(closed(a));
    std::string code = totp::generate(kHubSecret, static_cast<uint64_t>(unixNow_ / 30));
    std::string join = R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}";
    ConnId v = connect("10.0.0.1");
    for (int i = 0; i < 6; ++i) {
        say(v, join);
        EXPECT_EQ(heard(v), Types{"error"});
        EXPECT_EQ(lastMsg(v).Error, kUnavailable);
        advance(10s);
    }
    devices_.down = false;
    say(v, join);
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(a), Types{"peer-joined"});
}

TEST_F(HubTest, RegisteringCannotGuessThePassword) {
    drop(agentHosting());
    ConnId last = 0;
    for (int i = 0; i < 6; ++i) {
        last = connect("10.7.7.7");
        say(last, R"({"type":"register","session":"dev1","password":"guess","hosting":true})");
        heard(last);
    }
    EXPECT_EQ(lastMsg(last).Error, kRateLimited);
    ConnId right = connect("10.7.7.7");
    say(right, R"({"type":"register","session":"dev1","password":"pw","hosting":true})");
    EXPECT_EQ(heard(right), Types{"error"});  // locked out, even with the right one
    agentHosting();                           // another address is not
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
    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].session, "dev1");
    EXPECT_EQ(list[0].name, "box");
    EXPECT_FALSE(list[0].busy);
    joined(R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_TRUE(devices().at(0).busy);
    drop(h);
    EXPECT_TRUE(devices().empty());
}

}  // namespace
}  // namespace qr::server
