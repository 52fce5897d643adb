// The video track between two connections of this layer over the in-memory
// datagram link with loss, reordering and duplication: the test answerer
// depacketizes what arrives and NACKs what is missing; every NACKed packet
// inside the history comes again (once per NACK), no access unit is
// corrupted, and the sender report counts what left. Also the offer with and
// without a track, the unbound track and the closed one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "rtc/impl/rtcp.h"
#include "rtc/impl/video_track_impl.h"
#include "rtc/testing/memory_link.h"
#include "support/watched.h"
#include "video_receiver.h"

namespace qr::rtc::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kFrameNs = 1'000'000'000 / 30;
constexpr uint32_t kReceiverSsrc = 0x5EED;

// A NAL unit without zero bytes, so that no start code can hide in it.
Bytes nal(uint8_t header, size_t size, size_t seed) {
    Bytes n{header};
    for (size_t k = 1; k < size; ++k) n.push_back(static_cast<uint8_t>(1 + (k * 7 + seed) % 255));
    return n;
}

// Sample i: a key frame (SPS, PPS, SEI, two IDR slices) every 30, else one
// to four slices of various sizes; the NAL units sent, the AUD aside.
std::vector<Bytes> sampleNals(size_t i) {
    std::vector<Bytes> out;
    if (i % 30 == 0) {
        out.push_back(nal(0x67, 12, i));
        out.push_back(nal(0x68, 4, i));
        out.push_back(nal(0x06, 30, i));
        out.push_back(nal(0x65, 6000 + i % 7, i));
        out.push_back(nal(0x65, 4000, i + 1));
        return out;
    }
    size_t slices = 1 + i % 4;
    for (size_t s = 0; s < slices; ++s)
        out.push_back(nal(0x41, 100 + (i * 37 + s * 911) % 2600, i + s));
    return out;
}

Bytes annexB(const std::vector<Bytes>& nals) {
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0};
    for (size_t k = 0; k < nals.size(); ++k) {
        if (k < 2) au.push_back(0);
        au.insert(au.end(), {0, 0, 1});
        au.insert(au.end(), nals[k].begin(), nals[k].end());
    }
    return au;
}

bool connected(Pair& p) {
    return p.w.waitFor(
        [&] {
            return Pair::reached(p.offererStates, PeerState::Connected) &&
                   Pair::reached(p.answererStates, PeerState::Connected);
        },
        60s);
}

// The receiving side of the answerer, fed on its I/O thread.
struct Receiver {
    struct State {
        std::optional<VideoReceiver> rx;
        std::map<uint16_t, std::chrono::steady_clock::time_point> lastNacked;
        uint64_t nackedSent = 0;
        std::optional<int64_t> lastIndex;
        uint64_t rtpSeen = 0;
    };
    testsupport::Watched<State> state;

    void onMedia(std::span<const uint8_t> packet, bool isRtcp) {
        state.update([&](State& s) {
            if (!isRtcp) s.rtpSeen++;
            if (s.rx) {
                if (isRtcp)
                    s.rx->onRtcp(packet);
                else
                    s.rx->onRtp(packet);
            }
        });
    }

    template <class P>
    bool waitFor(P pred, std::chrono::seconds timeout) {
        return state.waitFor(pred, timeout);
    }

    // The NACK for what is missing and was not asked for in the last 60 ms.
    std::optional<Bytes> nack(uint32_t mediaSsrc) {
        std::optional<Bytes> out;
        state.update([&](State& s) {
            if (!s.rx) return;
            auto now = std::chrono::steady_clock::now();
            rtcp::Nack n{kReceiverSsrc, mediaSsrc, {}};
            for (uint16_t seq : s.rx->missing(s.lastIndex)) {
                auto it = s.lastNacked.find(seq);
                if (it != s.lastNacked.end() && now - it->second < 60ms) continue;
                s.lastNacked[seq] = now;
                n.lost.push_back(seq);
            }
            if (n.lost.empty()) return;
            s.nackedSent += n.lost.size();
            out.emplace();
            rtcp::appendReceiverReport({kReceiverSsrc, {}}, *out);
            rtcp::appendNack(n, *out);
        });
        return out;
    }
};

Options linkOptions(MemoryLink& link, int end) {
    Options o;
    o.link = link.end(end);
    return o;
}

TEST(VideoOverLink, LossReorderingAndDuplicationAreRepairedByNackAndRtx) {
    LinkFaults f;
    f.loss = 0.05;
    f.reorder = 0.05;
    f.duplicate = 0.05;
    f.seed = 11;
    MemoryLink link(f);
    Receiver r;
    Pair p;
    Options a = linkOptions(link, 1);
    a.onMedia = [&r](std::span<const uint8_t> packet, bool isRtcp) { r.onMedia(packet, isRtcp); };
    p.create(linkOptions(link, 0), {}, a);
    auto added = p.offerer->addVideoTrack({});
    ASSERT_TRUE(added.ok()) << added.error().text();
    VideoTrackPtr track = *added;
    auto* impl = dynamic_cast<VideoTrackImpl*>(track.get());
    ASSERT_NE(impl, nullptr);
    const VideoTrackImpl::Identity id = impl->identity();
    r.state.update(
        [&](Receiver::State& s) { s.rx.emplace(id.ssrc, id.rtxSsrc, id.firstSequence); });
    p.signal();
    ASSERT_TRUE(connected(p)) << Pair::names(p.offererStates);
    EXPECT_EQ(track->stats().payloadType, 102);

    std::atomic<bool> stopNacking{false};
    std::jthread nacker([&] {
        while (!stopNacking) {
            if (auto n = r.nack(id.ssrc)) sendRtcpForTest(*p.answerer, *n);
            std::this_thread::sleep_for(20ms);  // the receiver's NACK pace
        }
    });

    // 30 s of samples at 30 fps, written ten times faster than real time.
    constexpr size_t kSamples = 900;
    for (size_t i = 0; i < kSamples; ++i) {
        Error e = track->writeSample(annexB(sampleNals(i)), kFrameNs);
        ASSERT_FALSE(e) << e.text();
        std::this_thread::sleep_for(3ms);
    }
    // Written faster than the path's estimate lets them leave: the pacer
    // holds the rest (two seconds' worth at most) until it has gone.
    const auto drainBy = std::chrono::steady_clock::now() + 30s;
    while (track->stats().pacerPackets > 0 && std::chrono::steady_clock::now() < drainBy)
        std::this_thread::sleep_for(10ms);
    VideoTrackStats st = track->stats();
    EXPECT_EQ(st.pacerPackets, 0u);
    EXPECT_EQ(st.sendFailures, 0u);
    r.state.update(
        [&](Receiver::State& s) { s.lastIndex = static_cast<int64_t>(st.packetsSent) - 1; });
    ASSERT_TRUE(
        r.waitFor([](const Receiver::State& s) { return s.rx->missing(s.lastIndex).empty(); }, 60s))
        << "missing " << [&] {
               Receiver::State s = r.state.get();
               return s.rx->missing(s.lastIndex).size();
           }();

    // The sender report counts what left (it may itself be lost: wait for one).
    st = track->stats();
    EXPECT_TRUE(r.waitFor(
        [&](const Receiver::State& s) {
            return s.rx->lastSr && s.rx->lastSr->packetCount == st.packetsSent &&
                   s.rx->lastSr->octetCount == st.bytesSent;
        },
        30s));
    stopNacking = true;
    nacker.join();

    st = track->stats();
    const Receiver::State got = r.state.get();
    std::vector<uint32_t> stamps;
    auto units = got.rx->accessUnits(&stamps);
    ASSERT_EQ(units.size(), kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
        ASSERT_EQ(units[i], sampleNals(i)) << "access unit " << i;
        EXPECT_EQ(stamps[i], id.firstTimestamp + 3000u * i) << i;
    }
    EXPECT_EQ(got.rx->malformed, 0u);
    MemoryLink::Stats ls = link.stats();
    EXPECT_GT(ls.lost, 0u);
    EXPECT_GT(ls.reordered, 0u);
    EXPECT_GT(ls.duplicated, 0u);
    EXPECT_GT(st.nacksReceived, 0u);
    EXPECT_GT(st.retransmitted, 0u);
    // Every sequence number a NACK asked for was in the history and went
    // again once for that NACK.
    EXPECT_EQ(st.retransmitted, st.nackedPackets);
    EXPECT_LE(st.nackedPackets, got.nackedSent) << "some NACKs are lost on the way";
    EXPECT_GT(got.rx->rtxReceived, 0u);
    EXPECT_GE(st.senderReports, 1u);
    RecordProperty("retransmitted", static_cast<int>(st.retransmitted));
    RecordProperty("nacked_sent", static_cast<int>(got.nackedSent));
    RecordProperty("link_lost", static_cast<int>(ls.lost));
}

TEST(VideoOverLink, AnAnswerWithoutModeOneH264LeavesTheTrackUnboundAndNothingIsSent) {
    MemoryLink link;
    Receiver r;
    Pair p;
    Options a = linkOptions(link, 1);
    a.answerPacketizationMode = 0;
    a.onMedia = [&r](std::span<const uint8_t> packet, bool isRtcp) { r.onMedia(packet, isRtcp); };
    p.create(linkOptions(link, 0), {}, a);
    auto track = p.offerer->addVideoTrack({});
    ASSERT_TRUE(track.ok());
    Error early = (*track)->writeSample(annexB(sampleNals(1)), kFrameNs);
    ASSERT_TRUE(early) << "before the answer the track is unbound";
    p.signal();
    ASSERT_TRUE(connected(p));
    Error e = (*track)->writeSample(annexB(sampleNals(1)), kFrameNs);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("not bound"), std::string::npos) << e.text();
    EXPECT_EQ((*track)->stats().payloadType, -1);
    EXPECT_EQ((*track)->stats().packetsSent, 0u);
    p.closeAll();
    EXPECT_EQ(r.state.get().rtpSeen, 0u);
}

TEST(VideoOverLink, TheOfferHasTheVideoSectionOnlyWithATrackAndCloseStopsIt) {
    for (bool withTrack : {false, true}) {
        MemoryLink link;
        Pair p;
        p.create(linkOptions(link, 0), {}, linkOptions(link, 1));
        VideoTrackPtr track;
        if (withTrack) {
            auto bad = p.offerer->addVideoTrack({"video/VP8", "video", "screen"});
            EXPECT_FALSE(bad.ok());
            auto t = p.offerer->addVideoTrack({});
            ASSERT_TRUE(t.ok());
            track = *t;
            EXPECT_FALSE(p.offerer->addVideoTrack({}).ok()) << "at most one";
            EXPECT_EQ(track->id(), "video");
            EXPECT_EQ(track->streamId(), "screen");
        }
        auto offer = p.offerer->createOffer();
        ASSERT_TRUE(offer.ok());
        const std::string& sdp = offer->sdp;
        if (!withTrack) {
            EXPECT_EQ(sdp.find("m=video"), std::string::npos);
            EXPECT_NE(sdp.find("a=group:BUNDLE 0\r\n"), std::string::npos);
            EXPECT_NE(sdp.find("a=mid:0\r\n"), std::string::npos);
            continue;
        }
        EXPECT_FALSE(p.offerer->addVideoTrack({}).ok()) << "not after the offer";
        EXPECT_NE(sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
        EXPECT_LT(sdp.find("m=video"), sdp.find("m=application"));
        EXPECT_NE(sdp.find("a=msid:screen video\r\n"), std::string::npos);
        ASSERT_FALSE(p.offerer->setLocalDescription(*offer));
        ASSERT_FALSE(p.answerer->setRemoteDescription(*offer));
        auto answer = p.answerer->createAnswer();
        ASSERT_TRUE(answer.ok());
        ASSERT_FALSE(p.answerer->setLocalDescription(*answer));
        ASSERT_FALSE(p.offerer->setRemoteDescription(*answer));
        ASSERT_TRUE(connected(p));
        // Connected means SRTP is ready: the very first sample leaves whole.
        EXPECT_FALSE(track->writeSample(annexB(sampleNals(0)), kFrameNs));
        VideoTrackStats st = track->stats();
        EXPECT_GT(st.packetsSent, 0u);
        EXPECT_EQ(st.sendFailures, 0u);
        p.closeAll();
        Error e = track->writeSample(annexB(sampleNals(1)), kFrameNs);
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find("closed"), std::string::npos) << e.text();
    }
}

}  // namespace
}  // namespace qr::rtc::testing
