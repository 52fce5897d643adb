// Hubs of two instances over one shared registry (a fake that holds the
// records of both and delivers their envelopes when the test says so) and
// one shared device store: the cross-instance joins, relays and endings,
// device IDs and two-factor codes across instances, and a registry or a
// store that is down.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>

#include "held_device_store.h"
#include "server/hub.h"
#include "totp/totp.h"

namespace qr::server::instances {
namespace {

using namespace std::chrono_literals;
using Types = std::vector<std::string>;

const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr int64_t kUnixNow = 1111111109;

struct Shared {
    std::map<std::string, Device> records;
    std::map<std::string, int> failures;
    std::deque<std::pair<std::string, Envelope>> mail;
    bool up = true;
};

class FakeRegistry final : public Registry {
  public:
    FakeRegistry(Shared& shared, std::string name) : shared_(shared), name_(std::move(name)) {}
    const std::string& instance() const override { return name_; }
    bool available() const override { return shared_.up; }
    void find(const std::string& session, Done<std::optional<Device>> done) override {
        if (!shared_.up) return done(Error("down"));
        auto it = shared_.records.find(session);
        done(it == shared_.records.end() ? std::nullopt : std::optional<Device>(it->second));
    }
    void put(const Device& device, std::function<void(Error)> done) override {
        if (!shared_.up) return done(Error("down"));
        Device d = device;
        d.instance = name_;
        d.totpSecret.clear();  // never shared
        shared_.records[d.session] = d;
        done(Error());
    }
    void remove(const std::string& session, ConnId agent) override {
        auto it = shared_.records.find(session);
        if (it != shared_.records.end() && it->second.instance == name_ &&
            it->second.agent == agent)
            shared_.records.erase(it);
    }
    void setBusy(const std::string& session, ConnId agent, bool busy) override {
        auto it = shared_.records.find(session);
        if (it != shared_.records.end() && it->second.instance == name_ &&
            it->second.agent == agent)
            it->second.busy = busy;
    }
    void hostingDevices(Done<std::vector<Device>> done) override {
        std::vector<Device> out;
        for (const auto& [s, d] : shared_.records)
            if (d.hosting) out.push_back(d);
        done(std::move(out));
    }
    void failures(const std::string& session, const std::string& address, Done<int> done) override {
        if (!shared_.up) return done(Error("down"));
        done(shared_.failures[session + "\n" + address]);
    }
    void countFailure(const std::string& session, const std::string& address) override {
        ++shared_.failures[session + "\n" + address];
    }
    void post(const std::string& instance, const Envelope& e) override {
        shared_.mail.emplace_back(instance, e);
    }
    void setEvents(Events events) override { events_ = std::move(events); }
    Events events_;

  private:
    Shared& shared_;
    std::string name_;
};

struct FakeConn : Conn {
    std::vector<signal::Msg> sent;
    bool closed = false;
    void send(const signal::Msg& m) override { sent.push_back(m); }
    void close() override { closed = true; }
};

class HubInstances : public ::testing::Test {
  protected:
    struct Instance {
        Instance(Shared& shared, DeviceStore& devices, const std::string& name, HubOptions o)
            : registry(shared, name), hub(registry, devices, std::move(o)) {}
        FakeRegistry registry;
        Hub hub;
    };
    struct Peer {
        Instance* at;
        ConnId id;
        std::shared_ptr<FakeConn> conn;
    };

    HubOptions options() {
        HubOptions o;
        o.steadyNow = [this] { return now_; };
        o.unixNow = [] { return kUnixNow; };
        o.defer = [this](SteadyClock::duration d, std::function<void()> task) {
            deferred_.emplace(now_ + d, std::move(task));
        };
        return o;
    }
    void advance(SteadyClock::duration d) {
        auto until = now_ + d;
        while (!deferred_.empty() && deferred_.begin()->first <= until) {
            auto it = deferred_.begin();
            now_ = std::max(now_, it->first);
            auto task = std::move(it->second);
            deferred_.erase(it);
            task();
        }
        now_ = until;
    }
    // Hands every envelope posted so far (and those they cause) over.
    void deliver() {
        while (!shared_.mail.empty()) {
            auto [to, e] = shared_.mail.front();
            shared_.mail.pop_front();
            Instance& at = to == "a" ? a_ : b_;
            if (at.registry.events_.envelope) at.registry.events_.envelope(e);
        }
    }
    Peer connect(Instance& at, const std::string& addr = "10.0.0.1") {
        auto c = std::make_shared<FakeConn>();
        return {&at, at.hub.attach(c, addr), c};
    }
    void say(const Peer& p, const std::string& json) {
        p.at->hub.onMessage(p.id, json);
        deliver();
    }
    Types heard(const Peer& p) {
        Types out;
        for (auto& m : p.conn->sent) out.push_back(m.Type);
        last_ = p.conn->sent;
        p.conn->sent.clear();
        return out;
    }
    std::string lastError() const { return last_.empty() ? "" : last_.back().Error; }
    Peer hostingAgent(Instance& at, const std::string& extra = "") {
        Peer p = connect(at, "10.0.0.9");
        say(p,
            R"({"type":"register","session":"dev1","password":"pw","hosting":true,"name":"box")" +
                extra + "}");
        EXPECT_EQ(heard(p), Types{"registered"});
        return p;
    }

    Shared shared_;
    // The device records both instances share.
    test::HeldDeviceStore devices_;
    SteadyClock::time_point now_ = SteadyClock::time_point{} + 1000s;
    std::multimap<SteadyClock::time_point, std::function<void()>> deferred_;
    Instance a_{shared_, devices_, "a", options()};
    Instance b_{shared_, devices_, "b", options()};
    std::vector<signal::Msg> last_;
};

TEST_F(HubInstances, JoinRelayAndEndingsAcrossInstances) {
    Peer agent = hostingAgent(a_);
    Peer viewer = connect(b_);
    say(viewer, R"({"type":"join","session":"dev1","password":"wrong"})");
    EXPECT_EQ(heard(viewer), Types{"error"});
    EXPECT_EQ(lastError(), kDenied);
    EXPECT_EQ(shared_.failures["dev1\n10.0.0.1"], 1);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    EXPECT_EQ(last_.back().Name, "box");
    EXPECT_EQ(heard(agent), Types{"peer-joined"});
    EXPECT_TRUE(shared_.records["dev1"].busy);

    say(agent, R"({"type":"offer","payload":{"sdp":"o"}})");
    EXPECT_EQ(heard(viewer), Types{"offer"});
    EXPECT_EQ(last_.back().Payload.text(), R"({"sdp":"o"})");
    say(viewer, R"({"type":"answer","payload":{"sdp":"a"}})");
    EXPECT_EQ(heard(agent), Types{"answer"});

    // Busy on both instances.
    Peer second = connect(a_);
    say(second, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(second), Types{"error"});
    EXPECT_EQ(lastError(), kBusy);
    Peer third = connect(b_);
    say(third, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(third), Types{"error"});
    EXPECT_EQ(lastError(), kBusy);

    say(agent, R"({"type":"bye"})");
    EXPECT_EQ(heard(viewer), Types{"declined"});
    EXPECT_FALSE(shared_.records["dev1"].busy);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    EXPECT_EQ(heard(agent), Types{"peer-joined"});
    say(viewer, R"({"type":"leave"})");
    EXPECT_EQ(heard(agent), Types{"peer-left"});

    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    heard(agent);
    a_.hub.onClose(agent.id);
    deliver();
    EXPECT_EQ(heard(viewer), Types{"peer-left"});
    EXPECT_EQ(shared_.records.count("dev1"), 0u);
}

// A burst of joins of sessions that are online, waiting for the agents'
// instance to answer: none of them counts as a guess, so none waits in the
// tarpits (which let 60 at once through and space the rest out).
TEST_F(HubInstances, ABurstOfJoinsAcrossInstancesIsNotTarpitted) {
    constexpr int kJoins = 100;
    std::vector<Peer> agents, viewers;
    for (int i = 0; i < kJoins; ++i) {
        Peer agent = connect(a_, "10.0.9." + std::to_string(i));
        say(agent, R"({"type":"register","session":")" + std::to_string(100000000 + i) + "\"}");
        ASSERT_EQ(heard(agent), Types{"registered"});
        agents.push_back(agent);
    }
    for (int i = 0; i < kJoins; ++i) {
        Peer viewer = connect(b_, "10.2." + std::to_string(i) + ".1");
        // Sent before any answer is delivered.
        b_.hub.onMessage(viewer.id,
                         R"({"type":"join","session":")" + std::to_string(100000000 + i) + "\"}");
        viewers.push_back(viewer);
    }
    deliver();
    for (int i = 0; i < kJoins; ++i) {
        EXPECT_EQ(heard(viewers[i]), Types{"joined"}) << "join " << i;
        EXPECT_EQ(heard(agents[i]), Types{"peer-joined"}) << "join " << i;
    }
}

TEST_F(HubInstances, AnotherInstancesEnvelopeOnlyFromThePeer) {
    Peer agent = hostingAgent(a_);
    Peer viewer = connect(b_);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    heard(agent);
    // An answer that claims to come from another connection is dropped.
    Envelope forged;
    forged.to = agent.id;
    forged.fromInstance = "b";
    forged.from = viewer.id + 100;
    forged.msg.Type = "answer";
    forged.msg.Payload = *json::Raw::fromText(R"({"sdp":"x"})");
    a_.registry.events_.envelope(forged);
    EXPECT_EQ(heard(agent), Types{});
}

TEST_F(HubInstances, TwoFactorCodeCheckedWhereTheSecretIs) {
    Peer agent = hostingAgent(a_, R"(,"totpSecret":")" + kSecret + "\"");
    EXPECT_TRUE(shared_.records["dev1"].totpSecret.empty());
    std::string code = totp::generate(kSecret, kUnixNow / 30);
    Peer viewer = connect(b_);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw","totp":"000000"})");
    EXPECT_EQ(heard(viewer), Types{"error"});
    EXPECT_EQ(lastError(), kDenied);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    say(viewer, R"({"type":"leave"})");
    // The same step's code admits no one else.
    Peer again = connect(b_);
    say(again, R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}");
    EXPECT_EQ(heard(again), Types{"error"});
    EXPECT_EQ(lastError(), kDenied);
}

TEST_F(HubInstances, UnansweredJoinAndTheAgentsInstanceGoing) {
    Peer agent = hostingAgent(a_);
    Peer viewer = connect(b_);
    viewer.at->hub.onMessage(viewer.id, R"({"type":"join","session":"dev1","password":"pw"})");
    // The agent's instance does not answer in time.
    advance(6s);
    EXPECT_EQ(heard(viewer), Types{"error"});
    EXPECT_EQ(lastError(), kUnavailable);
    // Its late answer pairs no one: the agent hears the viewer gone.
    deliver();
    EXPECT_EQ(heard(agent), (Types{"peer-joined", "peer-left"}));
    EXPECT_FALSE(shared_.records["dev1"].busy);

    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    b_.registry.events_.instanceGone("a");
    EXPECT_EQ(heard(viewer), Types{"peer-left"});
}

TEST_F(HubInstances, TakeOverFromAnotherInstance) {
    Peer agent = hostingAgent(a_);
    Peer wrong = connect(b_);
    say(wrong, R"({"type":"register","session":"dev1","password":"bad","hosting":true})");
    EXPECT_EQ(heard(wrong), Types{"error"});
    EXPECT_EQ(lastError(), kOnline);
    EXPECT_TRUE(wrong.conn->closed);
    Peer right = hostingAgent(b_);
    EXPECT_EQ(heard(agent), Types{"error"});
    EXPECT_EQ(lastError(), kReplaced);
    EXPECT_TRUE(agent.conn->closed);
    EXPECT_EQ(shared_.records["dev1"].instance, "b");
    // The replaced agent's going does not remove its successor's record.
    a_.hub.onClose(agent.id);
    EXPECT_EQ(shared_.records.count("dev1"), 1u);
}

TEST_F(HubInstances, RegistryDown) {
    Peer agent = hostingAgent(a_);
    Peer viewer = connect(a_);
    say(viewer, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(viewer), Types{"joined"});
    heard(agent);
    shared_.up = false;
    // The pair on one instance goes on.
    say(agent, R"({"type":"offer","payload":{"sdp":"o"}})");
    EXPECT_EQ(heard(viewer), Types{"offer"});
    say(viewer, R"({"type":"answer","payload":{"sdp":"a"}})");
    EXPECT_EQ(heard(agent), Types{"answer"});
    // New joins and registrations are told to come back.
    Peer late = connect(b_);
    say(late, R"({"type":"join","session":"dev1","password":"pw"})");
    EXPECT_EQ(heard(late), Types{"error"});
    EXPECT_EQ(lastError(), kUnavailable);
    EXPECT_FALSE(late.conn->closed);
    Peer newAgent = connect(b_);
    say(newAgent, R"({"type":"register","session":"123456789"})");
    EXPECT_EQ(heard(newAgent), Types{"error"});
    EXPECT_EQ(lastError(), kUnavailable);
    EXPECT_FALSE(agent.conn->closed);
    shared_.up = true;
    Peer back = connect(b_);
    say(back, R"({"type":"register","session":"123456789"})");
    EXPECT_EQ(heard(back), Types{"registered"});
}

// An offline device's ID is held for its password on every instance.
TEST_F(HubInstances, DeviceIdHeldAcrossInstances) {
    Peer agent = hostingAgent(a_);
    a_.hub.onClose(agent.id);
    struct Case {
        const char* name;
        const char* msg;
    } cases[] = {
        {"other password",
         R"({"type":"register","session":"dev1","password":"mine","hosting":true})"},
        {"as a one-off code", R"({"type":"register","session":"dev1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer squatter = connect(b_, "10.9.9.9");
        say(squatter, c.msg);
        EXPECT_EQ(heard(squatter), Types{"error"});
        EXPECT_EQ(lastError(), kTaken);
        EXPECT_TRUE(squatter.conn->closed);
    }
    EXPECT_EQ(shared_.records.count("dev1"), 0u);
    Peer back = hostingAgent(b_);
    EXPECT_EQ(shared_.records["dev1"].instance, "b");
}

// A store that comes back empty gets the records of the agents online
// again from their instance, two-factor codes working as before.
TEST_F(HubInstances, RecordsWrittenAgainAfterAnOutage) {
    Peer agent = hostingAgent(a_, R"(,"totpSecret":")" + kSecret + "\"");
    devices_.local.forgetUnseenSince(std::numeric_limits<int64_t>::max(), [](Error) {});
    ASSERT_FALSE(devices_.local.peek("dev1"));
    a_.registry.events_.reconnected();
    auto rec = devices_.local.peek("dev1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "box");
    EXPECT_TRUE(passwordMatches(rec->password, "pw"));
    std::string code = totp::generate(kSecret, kUnixNow / 30);
    Peer v = connect(b_);
    say(v, R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}");
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(agent), Types{"peer-joined"});
}

// A code admits one viewer once, also when the agent has moved to the
// other instance since, and wherever the viewer lands.
TEST_F(HubInstances, TwoFactorStepUsedOnceAcrossInstances) {
    const std::string totp = R"(,"totpSecret":")" + kSecret + "\"";
    Peer agent = hostingAgent(a_, totp);
    std::string code = totp::generate(kSecret, kUnixNow / 30);
    std::string join = R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}";
    Peer first = connect(a_);
    say(first, join);
    EXPECT_EQ(heard(first), Types{"joined"});
    a_.hub.onClose(agent.id);
    deliver();
    agent = hostingAgent(b_, totp);
    for (Instance* at : {&a_, &b_}) {
        Peer again = connect(*at, "10.0.0.2");
        say(again, join);
        EXPECT_EQ(heard(again), Types{"error"});
        EXPECT_EQ(lastError(), kDenied);
    }
    EXPECT_EQ(heard(agent), Types{});
}

// The shared store down (the registry not): nothing that needs a record is
// decided, and nothing counts as a failure.
TEST_F(HubInstances, DeviceStoreDown) {
    Peer agent = hostingAgent(a_, R"(,"totpSecret":")" + kSecret + "\"");
    devices_.down = true;
    Peer reg = connect(b_);
    say(reg, R"({"type":"register","session":"dev2","password":"pw","hosting":true})");
    EXPECT_EQ(heard(reg), Types{"error"});
    EXPECT_EQ(lastError(), kUnavailable);
    std::string code = totp::generate(kSecret, kUnixNow / 30);
    std::string join = R"({"type":"join","session":"dev1","password":"pw","totp":")" + code + "\"}";
    for (Instance* at : {&b_, &a_}) {
        Peer v = connect(*at);
        say(v, join);
        EXPECT_EQ(heard(v), Types{"error"});
        EXPECT_EQ(lastError(), kUnavailable);
        EXPECT_FALSE(v.conn->closed);
    }
    EXPECT_EQ(shared_.failures["dev1\n10.0.0.1"], 0);
    devices_.down = false;
    Peer v = connect(b_);
    say(v, join);
    EXPECT_EQ(heard(v), Types{"joined"});
    EXPECT_EQ(heard(agent), Types{"peer-joined"});
}

}  // namespace
}  // namespace qr::server::instances
