// A signaling write stalled for seconds (the server has stopped reading)
// holds up nothing but the writers behind it: the JPEG loop's frames, the
// display index and the stack's local-candidate callback go on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../agent/signal_server.h"
#include "agent/agent.h"
#include "fakes.h"
#include "support/watched.h"

namespace qr::sessiontest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AgentStall, AStalledSignalingWriteDoesNotStallFramesOrCandidates) {
    // Register, a viewer joins, the offer arrives, then the server stops
    // reading for good.
    qrtest::SignalServer srv(json::array({json::array({
        {{"expect", 1}},
        {{"send", R"({"type":"peer-joined"})"}},
        {{"expect", 2}},
        {{"deaf", true}},
    })}));
    ASSERT_GT(srv.port(), 0) << srv.log();

    agent::AgentConfig c;
    c.serverBase = srv.base();
    c.accessCode = "1";
    c.codec = session::Codec::Jpeg;
    c.consentMode = consent::ConsentMode::Allow;
    c.frameGap = 20ms;
    auto factory = std::make_shared<FakeFactory>();
    auto grabber = std::make_shared<FakeGrabber>(1);
    agent::Agent a(c);
    session::Deps d;
    d.grabber = grabber;
    d.injector = std::make_shared<RecordingInjector>();
    d.factory = factory;
    a.makePeerSession(std::move(d));

    std::jthread session([&] { (void)a.run(); });
    ASSERT_TRUE(srv.waitRecv(0, 2));  // the register and the offer
    auto pc = factory->last();
    ASSERT_TRUE(pc);

    // More than the socket buffers hold: the write blocks until its
    // deadline, as no byte of it is read.
    signal::Msg big;
    big.Type = "bye";
    big.Error = std::string(64 << 20, 'x');
    auto stalled = std::async(std::launch::async, [&] { return a.send(big); });
    auto stillStalled = [&] { return stalled.wait_for(0ms) == std::future_status::timeout; };

    // The JPEG loop reads the display index at every tick and sends frames.
    auto frames = pc->channel("frames");
    ASSERT_TRUE(frames);
    frames->fireOpen();
    EXPECT_TRUE(frames->waitFor([&](const auto&) { return frames->sentCount() >= 20; }, 5s));
    EXPECT_TRUE(stillStalled()) << "the frames came only after the write ended";

    // The stack's callback thread hands a local candidate over and is free
    // again at once.
    auto delivered = std::async(std::launch::async, [&] {
        rtc::IceCandidate cand;
        cand.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host";
        cand.sdpMid = "0";
        cand.sdpMLineIndex = 0;
        pc->fireCandidate(cand);
    });
    EXPECT_EQ(delivered.wait_for(5s), std::future_status::ready);
    // A display switch and the connection's lookups do not wait either.
    a.setDisplay(0);
    EXPECT_TRUE(a.currentPC());
    EXPECT_TRUE(stillStalled()) << "the checks above outlasted the stall";

    // The write gives up at its deadline.
    ASSERT_EQ(stalled.wait_for(60s), std::future_status::ready);
    const std::string why = stalled.get().text();
    EXPECT_NE(why.find("timed out"), std::string::npos) << why;

    a.teardownPC();
    // The session's read ends when the connection is closed from here.
    a.signaling().connection()->close();
}

}  // namespace
}  // namespace qr::sessiontest
