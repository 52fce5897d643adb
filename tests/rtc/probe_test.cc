// rtc-probe: an offerer probe and an answer-mode probe joined by their JSON
// lines; the sink checks every byte and the sender's totals, acknowledges
// them, and exits 0 only when they matched and the sender closed after.
#include <gtest/gtest.h>

#include <atomic>

#include "peers/peer_process.h"

namespace {

using namespace std::chrono_literals;
using qr::testpeer::Json;
using qr::testpeer::PeerProcess;

std::string probe() { return std::string(QR_BINARY_DIR) + "/bin/rtc-probe"; }

TEST(RtcProbe, TwoProbesMoveCheckedBulkDataAndExitCleanly) {
    std::atomic<PeerProcess*> offerer{nullptr}, answerer{nullptr};
    std::atomic<int> offerLines{0}, answerLines{0};
    auto relay = [](std::atomic<PeerProcess*>& to, std::atomic<int>& count) {
        return [&to, &count](const Json& j) {
            // Lines may come before the other side's process object exists;
            // waitFor() in the test picks those up.
            if (PeerProcess* p = to.load()) {
                p->send(j);
                count++;
                return true;
            }
            return false;
        };
    };
    PeerProcess::Options ao;
    ao.name = "probe-answer";
    ao.onLine = relay(offerer, answerLines);
    auto a =
        PeerProcess::start({probe(), "--answer", "--channel", "bulk=sink", "--exit-when-done"}, ao);
    ASSERT_TRUE(a.ok()) << a.error().text();
    answerer = a->get();
    PeerProcess::Options oo;
    oo.name = "probe-offer";
    oo.onLine = relay(answerer, offerLines);
    auto o = PeerProcess::start(
        {probe(), "--channel", "bulk=send:2000:16384", "--channel", "spare", "--exit-when-done"},
        oo);
    ASSERT_TRUE(o.ok()) << o.error().text();
    offerer = o->get();
    // Lines queued before the relay was in place.
    for (auto& j : (*o)->takeAll()) (*a)->send(j);

    // The sink exits by itself once the sender, acknowledged, has closed;
    // its output then ends, which ends this wait early (a timeout means it
    // hung).
    auto start = std::chrono::steady_clock::now();
    auto never = (*a)->waitFor([](const Json&) { return false; }, 60s, "the sink's exit");
    ASSERT_FALSE(never.ok());
    ASSERT_LT(std::chrono::steady_clock::now() - start, 55s) << never.error().text();
    auto sinkStatus = (*a)->finish(10s);
    ASSERT_TRUE(sinkStatus.ok()) << sinkStatus.error().text();
    EXPECT_EQ(*sinkStatus, 0) << "the sink saw a mismatch";
    auto senderStatus = (*o)->finish(20s);
    ASSERT_TRUE(senderStatus.ok()) << senderStatus.error().text();
    EXPECT_EQ(*senderStatus, 0);
    EXPECT_GE(offerLines.load(), 2) << "offer and candidates";
    EXPECT_GE(answerLines.load(), 2) << "answer and candidates";
}

TEST(RtcProbe, HelpDocumentsTheProtocol) {
    std::string cmd = probe() + " --help";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0);
    for (const char* word : {"--answer", "--channel", "send:COUNT:SIZE", "sink", "echo",
                             "\"type\":\"candidate\"", "--ice"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
