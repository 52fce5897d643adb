// The agent's side of the peer connection over a fake one: the teardown's
// order, startPeer tearing down first, the answer and candidates, and
// admission wired to startPeer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "fakes.h"
#include "support/log_lines.h"
#include "support/watched.h"

namespace qr::sessiontest {
namespace {

using testsupport::LogLines;

agent::AgentConfig rigConfig() {
    agent::AgentConfig c;
    c.codec = session::Codec::Jpeg;
    c.consentMode = consent::ConsentMode::Allow;
    c.caps.files = true;
    return c;
}

struct AgentRig {
    AgentRig() {
        a.viewer().renewStop();
        session::Deps d;
        d.grabber = std::make_shared<FakeGrabber>(1);
        d.injector = std::make_shared<RecordingInjector>();
        d.factory = factory;
        d.files = std::make_shared<Files>(*this);
        a.makePeerSession(std::move(d));
        factory->before = [this](const std::string& step) {
            if (step == "frames") record("create");
        };
    }
    void record(std::string e) {
        events.update([&](auto& v) { v.push_back(std::move(e)); });
    }
    // Records its calls, and whether the connection was closed before a reset.
    class Files final : public session::FileService {
      public:
        explicit Files(AgentRig& rig) : rig_(rig) {}
        void setup(const rtc::DataChannelPtr&) override { rig_.record("files setup"); }
        void reset() override {
            auto last = rig_.factory->last();
            rig_.record(last && last->closed() ? "files reset after close" : "files reset");
        }

      private:
        AgentRig& rig_;
    };

    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    testsupport::Watched<std::vector<std::string>> events;
    agent::Agent a{rigConfig()};  // last: goes first
};

TEST(AgentPeer, TeardownClosesThenResetsAndRenewsTheStopSignal) {
    AgentRig r;
    // Without a connection: the signal is raised and renewed, the file
    // state reset, nothing else.
    StopPtr s0 = r.a.currentStop();
    r.a.teardownPC();
    EXPECT_TRUE(s0->raised());
    StopPtr s1 = r.a.currentStop();
    ASSERT_TRUE(s1);
    EXPECT_NE(s1, s0);
    EXPECT_FALSE(s1->raised());
    EXPECT_EQ(r.events.get(), std::vector<std::string>{"files reset"});

    // startPeer tears down first; the connection holds the fresh signal.
    r.events.update([](auto& v) { v.clear(); });
    EXPECT_EQ(r.a.startPeer().text(), "no ws connection");
    EXPECT_TRUE(s1->raised());
    auto pc = r.factory->last();
    ASSERT_TRUE(pc);
    EXPECT_EQ(r.a.currentPC(), pc);  // kept although the offer was not sent
    EXPECT_EQ(r.events.get(), (std::vector<std::string>{"files reset", "create", "files setup"}));
    StopPtr connStop = r.a.currentStop();

    // The next start closes it before it creates the next one.
    r.factory->before = [&](const std::string& step) {
        if (step == "frames") r.record(pc->closed() ? "create after close" : "create before close");
    };
    (void)r.a.startPeer();
    EXPECT_TRUE(pc->closed());
    EXPECT_TRUE(connStop->raised());
    EXPECT_EQ(r.events.get(), (std::vector<std::string>{"files reset", "create", "files setup",
                                                        "files reset after close",
                                                        "create after close", "files setup"}));
    ASSERT_EQ(r.factory->made().size(), 2u);
    EXPECT_NE(r.a.currentPC(), pc);
}

TEST(AgentPeer, AnswersAndCandidates) {
    AgentRig r;
    LogLines logs;
    // No connection: ignored without a line.
    r.a.onAnswer(R"({"type":"answer","sdp":"v=0"})");
    r.a.onCandidate(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    (void)r.a.startPeer();
    auto pc = r.factory->last();
    ASSERT_TRUE(pc);
    // Undecodable payloads: ignored without a line.
    for (const char* bad :
         {"[]", "\"answer\"", R"({"type":"nonsense","sdp":"v=0"})", R"({"type":"answer","sdp":5})"})
        r.a.onAnswer(bad);
    r.a.onCandidate(R"({"candidate":5})");
    EXPECT_EQ(pc->calls().back(), "local");
    r.a.onAnswer(R"({"type":"ANSWER","sdp":"v=0\r\n"})");
    EXPECT_EQ(pc->remote().type, rtc::SdpType::Answer);
    EXPECT_EQ(pc->remote().sdp, "v=0\r\n");
    r.a.onCandidate(
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":null})");
    ASSERT_EQ(pc->candidates().size(), 1u);
    EXPECT_FALSE(pc->candidates()[0].sdpMid);
    EXPECT_EQ(pc->candidates()[0].sdpMLineIndex, 0);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];

    pc->failAt = "remote";
    r.a.onAnswer(R"({"type":"answer","sdp":"v=0"})");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"set remote desc: fake: remote failed\n"});
    EXPECT_EQ(r.a.currentPC(), pc);  // left as it was
    pc->failAt = "candidate";
    r.a.onCandidate(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(AgentPeer, APeerJoinedStartsOnTheCallersThread) {
    AgentRig r;
    LogLines logs;
    r.a.onPeerJoined();
    EXPECT_EQ(r.factory->made().size(), 1u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"viewer joined — starting WebRTC\n",
                                                      "startPeer: no ws connection\n"}));
    // Two in a row: the second tears the first down.
    r.a.onPeerJoined();
    ASSERT_EQ(r.factory->made().size(), 2u);
    EXPECT_TRUE(r.factory->made()[0]->closed());
    EXPECT_FALSE(r.factory->made()[1]->closed());
}

// A yes that comes after the viewer (and the session) went still starts a
// connection; its offer cannot be sent, which is logged.
TEST(AgentPeer, ALateYesStartsAConnectionForNobody) {
    agent::AgentConfig c;
    c.codec = session::Codec::Jpeg;
    c.consentMode = consent::ConsentMode::Prompt;
    agent::Agent a(c);
    auto factory = std::make_shared<FakeFactory>();
    session::Deps d;
    d.grabber = std::make_shared<FakeGrabber>(1);
    d.injector = std::make_shared<RecordingInjector>();
    d.factory = factory;
    std::promise<bool> answer;
    std::shared_future<bool> answered = answer.get_future().share();
    testsupport::Watched<int> asked{0};
    a.makePeerSession(std::move(d),
                      std::make_shared<ScriptedAsker>(
                          [&](const std::string&, const std::string&, std::chrono::milliseconds) {
                              asked.update([](int& n) { ++n; });
                              return answered.get();
                          }));
    LogLines logs;
    a.onPeerJoined();
    ASSERT_TRUE(asked.waitFor([](int n) { return n == 1; }));
    a.teardownPC();  // "peer-left" meanwhile
    EXPECT_TRUE(factory->made().empty());
    answer.set_value(true);
    a.admission()->waitForPrompts();
    EXPECT_EQ(factory->made().size(), 1u);
    EXPECT_TRUE(a.consented());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"viewer joined — awaiting consent\n",
                                                      "consent granted — starting WebRTC\n",
                                                      "startPeer: no ws connection\n"}));
}

}  // namespace
}  // namespace qr::sessiontest
