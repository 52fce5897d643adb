// The sample track without a network: what it sends for a known run of
// samples (read back through SRTP with the peer's keys), its sender report,
// NACKs in and out of the history, PLI/FIR, and the unbound and closed
// errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_packet.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/video_track_impl.h"

namespace qr::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kStartNs = 1'700'000'000'000'000'000;
constexpr int64_t kFrameNs = 1'000'000'000 / 30;

Bytes material() {
    Bytes m(60);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + 1);
    return m;
}

// An access unit: AUD, then one slice of `size` bytes (FU-A above 1200).
Bytes accessUnit(size_t size, uint8_t seed) {
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41};
    for (size_t i = 1; i < size; ++i) au.push_back(static_cast<uint8_t>(1 + (i + seed) % 200));
    return au;
}

struct Fixture {
    int64_t now = kStartNs;
    VideoTrackImpl::Identity id{0x11111111, 0x22222222, 65500, 100, 4000000000u, "cname1"};
    std::shared_ptr<VideoTrackImpl> track =
        std::make_shared<VideoTrackImpl>(VideoTrackInit{}, id, [this] { return now; });
    std::unique_ptr<SrtpSession> peer;
    std::vector<Bytes> rtp, rtcpOut;
    bool refuse = false;

    // Another session with our keys (its own SRTP state), for a test that
    // installs a sink of its own.
    std::shared_ptr<SrtpSession> ourSession() {
        auto s = SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(),
                                     SrtpSession::Side::DtlsServer);
        EXPECT_TRUE(s.ok());
        return std::shared_ptr<SrtpSession>(std::move(*s));
    }

    Fixture() {
        auto ours = SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(),
                                        SrtpSession::Side::DtlsServer);
        auto theirs = SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(),
                                          SrtpSession::Side::DtlsClient);
        EXPECT_TRUE(ours.ok() && theirs.ok());
        peer = std::move(*theirs);
        media::Binding b;
        b.bound = true;
        b.codec = VideoCodec::H264;
        b.payloadType = 102;
        b.rtxPayloadType = 103;
        b.midExtension = 1;
        b.transportCcExtension = 4;
        b.mid = "0";
        track->bind(b);
        track->start(std::shared_ptr<SrtpSession>(std::move(*ours)),
                     [this](const uint8_t* d, size_t n) {
                         if (refuse) return false;
                         Bytes p(d, d + n);
                         if (rtcp::isRtcp(p)) {
                             EXPECT_FALSE(peer->unprotectRtcp(p));
                             rtcpOut.push_back(p);
                         } else {
                             EXPECT_FALSE(peer->unprotectRtp(p));
                             rtp.push_back(p);
                         }
                         return true;
                     });
    }
};

TEST(VideoTrack, SamplesBecomeProtectedPacketsWithOneTimestampEachAndTheSenderReportCountsThem) {
    Fixture f;
    const size_t sizes[] = {100, 3000, 1201, 50};  // 1, 3, 2 (FU-A), 1 packets; the AUD is dropped
    uint64_t payloadBytes = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_FALSE(f.track->writeSample(accessUnit(sizes[i], static_cast<uint8_t>(i)), kFrameNs));
        f.now += kFrameNs;
    }
    ASSERT_EQ(f.rtp.size(), 7u);
    std::vector<uint32_t> stamps;
    uint16_t seq = 65500;
    for (const Bytes& b : f.rtp) {
        auto p = rtp::parse(b);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header.payloadType, 102);
        EXPECT_EQ(p->header.ssrc, 0x11111111u);
        EXPECT_EQ(p->header.sequence, seq++);
        EXPECT_EQ(b[0] & 0x10, 0x10) << "header extensions";
        EXPECT_EQ(b[12], 0xBE);
        EXPECT_EQ(b[16], 0x10) << "mid first";
        EXPECT_EQ(b[17], '0');
        payloadBytes += p->payload.size();
        if (stamps.empty() || stamps.back() != p->header.timestamp)
            stamps.push_back(p->header.timestamp);
    }
    // 90 kHz: 3000 ticks per frame at 30 fps.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{4000000000u, 4000003000u, 4000006000u, 4000009000u}));
    auto last = rtp::parse(f.rtp.back());
    EXPECT_TRUE(last->header.marker);

    // Half a frame after the last sample: the RTP time advances with the clock.
    f.now += kFrameNs / 2 - kFrameNs;
    f.track->sendReport();
    ASSERT_EQ(f.rtcpOut.size(), 1u);
    auto c = rtcp::parse(f.rtcpOut[0]);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->senderReports.size(), 1u);
    const rtcp::SenderReport& sr = c->senderReports[0];
    EXPECT_EQ(sr.ssrc, 0x11111111u);
    EXPECT_EQ(sr.packetCount, 7u);
    EXPECT_EQ(sr.octetCount, payloadBytes);
    EXPECT_EQ(sr.ntp, rtcp::ntpFromUnixNs(f.now));
    EXPECT_EQ(sr.rtpTimestamp, 4000009000u + 1500u);
    VideoTrackStats st = f.track->stats();
    EXPECT_EQ(st.samplesWritten, 4u);
    EXPECT_EQ(st.packetsSent, 7u);
    EXPECT_EQ(st.bytesSent, payloadBytes);
    EXPECT_EQ(st.senderReports, 1u);
    EXPECT_EQ(st.payloadType, 102);
    EXPECT_EQ(st.srtpProfile, "SRTP_AES128_CM_SHA1_80");

    // The receiver report answers it: loss and the round trip.
    rtcp::ReceiverReport rr{0x99, {{0x11111111, 0, 2, 0, 0, rtcp::ntpMiddle(sr.ntp), 65536 / 10}}};
    Bytes rrBytes;
    rtcp::appendReceiverReport(rr, rrBytes);
    f.now += 150'000'000;  // 100 ms held by the peer, 50 ms on the way
    f.track->handleRtcp(*rtcp::parse(rrBytes));
    st = f.track->stats();
    EXPECT_EQ(st.packetsLost, 2u);
    EXPECT_NEAR(st.rttSeconds, 0.05, 0.001);
}

TEST(VideoTrack, ANackIsAnsweredWithRtxForWhatTheHistoryHoldsAndOnlyThat) {
    Fixture f;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.track->writeSample(accessUnit(3000, 1), kFrameNs));
    ASSERT_EQ(f.rtp.size(), 9u);
    Bytes original = f.rtp[4];
    f.rtp.clear();
    Bytes nack;
    // 65504 is in the history; 65400 and 12 were never sent; the last asks
    // again for one already asked for.
    rtcp::appendNack({0x99, 0x11111111, {65504, 65400, 12, 65505}}, nack);
    rtcp::appendNack({0x99, 0x11111111, {65504}}, nack);
    rtcp::appendNack({0x99, 0x12345678, {65504}}, nack);  // not our SSRC
    rtcp::appendPli({0x99, 0x11111111}, nack);
    rtcp::appendFir({0x99, {{0x11111111, 1}}}, nack);
    f.track->handleRtcp(*rtcp::parse(nack));
    ASSERT_EQ(f.rtp.size(), 3u) << "65504 twice (once per NACK) and 65505";
    uint16_t rtxSeq = 100;
    auto orig = rtp::parse(original);
    for (size_t i = 0; i < f.rtp.size(); ++i) {
        auto p = rtp::parse(f.rtp[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header.payloadType, 103);
        EXPECT_EQ(p->header.ssrc, 0x22222222u);
        EXPECT_EQ(p->header.sequence, rtxSeq++) << "RTX has sequence numbers of its own";
        uint16_t osn = static_cast<uint16_t>(p->payload[0] << 8 | p->payload[1]);
        EXPECT_EQ(osn, i == 1 ? 65505 : 65504);
        if (osn == 65504) {
            EXPECT_EQ(p->header.timestamp, orig->header.timestamp);
            EXPECT_TRUE(std::equal(orig->payload.begin(), orig->payload.end(),
                                   p->payload.begin() + 2, p->payload.end()));
        }
    }
    VideoTrackStats st = f.track->stats();
    EXPECT_EQ(st.nacksReceived, 2u);
    EXPECT_EQ(st.nackedPackets, 5u);
    EXPECT_EQ(st.retransmitted, 3u);
    EXPECT_EQ(st.plisReceived, 1u);
    EXPECT_EQ(st.firsReceived, 1u);
    EXPECT_EQ(st.packetsSent, 9u) << "retransmissions are not media packets";
}

// Bound to VP8: samples leave as RFC 7741 packets under the VP8 payload
// type, RTX repeats them, and each PLI or FIR for our SSRC reaches the
// key-frame handler (none for another SSRC, none after it is removed).
TEST(VideoTrack, Vp8SamplesLeaveAsVp8PacketsAndKeyFrameRequestsReachTheHandler) {
    Fixture f;
    EXPECT_EQ(f.track->codec(), VideoCodec::H264);
    media::Binding b;
    b.bound = true;
    b.codec = VideoCodec::VP8;
    b.payloadType = 96;
    b.rtxPayloadType = 97;
    b.mid = "0";
    f.track->bind(b);
    EXPECT_EQ(f.track->codec(), VideoCodec::VP8);
    EXPECT_EQ(f.track->stats().payloadType, 96);
    // A key frame tag naming a first partition of 100 bytes, 2,000 after it.
    Bytes frame = {0x10 | (100 & 7) << 5, 100 >> 3, 0, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00};
    frame.resize(frame.size() + 2100, 0x5a);
    ASSERT_FALSE(f.track->writeSample(frame, kFrameNs));
    ASSERT_EQ(f.rtp.size(), 3u) << "partition 0, then partition 1 over two packets";
    Bytes again;
    for (size_t i = 0; i < f.rtp.size(); ++i) {
        auto p = rtp::parse(f.rtp[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header.payloadType, 96);
        EXPECT_EQ(p->header.marker, i == 2);
        ASSERT_GT(p->payload.size(), 4u);
        EXPECT_EQ(p->payload[0] & 0x10, i < 2 ? 0x10 : 0) << "S on each partition's first";
        EXPECT_EQ(p->payload[0] & 0x07, i == 0 ? 0 : 1) << "partition index";
        again.insert(again.end(), p->payload.begin() + 4, p->payload.end());
    }
    EXPECT_EQ(again, frame);

    std::atomic<int> asked{0};
    f.track->onKeyFrameRequest([&] { asked++; });
    Bytes rtcpIn;
    rtcp::appendPli({0x99, 0x11111111}, rtcpIn);
    rtcp::appendPli({0x99, 0x12345678}, rtcpIn);  // not our SSRC
    f.track->handleRtcp(*rtcp::parse(rtcpIn));
    EXPECT_EQ(asked, 1) << "one per compound";
    rtcpIn.clear();
    rtcp::appendFir({0x99, {{0x11111111, 1}}}, rtcpIn);
    f.track->handleRtcp(*rtcp::parse(rtcpIn));
    EXPECT_EQ(asked, 2);
    rtcpIn.clear();
    rtcp::appendNack({0x99, 0x11111111, {65501}}, rtcpIn);
    f.rtp.clear();
    f.track->handleRtcp(*rtcp::parse(rtcpIn));
    EXPECT_EQ(asked, 2) << "a NACK asks for no key frame";
    ASSERT_EQ(f.rtp.size(), 1u);
    EXPECT_EQ(rtp::parse(f.rtp[0])->header.payloadType, 97);
    f.track->onKeyFrameRequest({});
    rtcpIn.clear();
    rtcp::appendPli({0x99, 0x11111111}, rtcpIn);
    f.track->handleRtcp(*rtcp::parse(rtcpIn));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.track->stats().plisReceived, 2u);
}

TEST(VideoTrack, WithoutRtxNothingGoesAgainForANack) {
    Fixture f;
    media::Binding b;
    b.bound = true;
    b.payloadType = 106;
    f.track->bind(b);  // no RTX, no header extensions
    ASSERT_FALSE(f.track->writeSample(accessUnit(3000, 2), kFrameNs));
    ASSERT_EQ(f.rtp.size(), 3u);
    EXPECT_EQ(f.rtp[1][0] & 0x10, 0) << "no extension block";
    EXPECT_EQ(f.rtp[1][1] & 0x7f, 106);
    Bytes nack;
    rtcp::appendNack({0x99, 0x11111111, {65501}}, nack);
    f.track->handleRtcp(*rtcp::parse(nack));
    EXPECT_EQ(f.rtp.size(), 3u) << "a repeat under the same number would fail SRTP's replay check";
    VideoTrackStats st = f.track->stats();
    EXPECT_EQ(st.nackedPackets, 1u);
    EXPECT_EQ(st.retransmitted, 0u);
    EXPECT_EQ(st.sendFailures, 0u);
}

TEST(VideoTrack, ConcurrentWritersKeepEachAccessUnitWholeAndEverySequenceNumberOnce) {
    Fixture f;
    std::mutex sentMutex;  // the send callback runs on the writers' threads
    std::vector<Bytes> sent;
    f.track->start(f.ourSession(), [&](const uint8_t* d, size_t n) {
        Bytes p(d, d + n);
        std::lock_guard<std::mutex> lock(sentMutex);
        EXPECT_FALSE(f.peer->unprotectRtp(p));
        sent.push_back(p);
        return true;
    });
    constexpr int kThreads = 4, kEach = 50;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    EXPECT_FALSE(
                        f.track->writeSample(accessUnit(2500, static_cast<uint8_t>(t)), kFrameNs));
            });
    }
    ASSERT_EQ(sent.size(), size_t{kThreads * kEach * 3});
    std::set<uint16_t> seqs;
    for (size_t i = 0; i < sent.size(); ++i) {
        auto p = rtp::parse(sent[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header.sequence, static_cast<uint16_t>(65500 + i)) << "in order on the wire";
        seqs.insert(p->header.sequence);
        // Three packets per sample, back to back: one timestamp, the marker last.
        auto first = rtp::parse(sent[i - i % 3]);
        EXPECT_EQ(p->header.timestamp, first->header.timestamp);
        EXPECT_EQ(p->header.marker, i % 3 == 2);
    }
    EXPECT_EQ(seqs.size(), sent.size());
    EXPECT_EQ(f.track->stats().samplesWritten, uint64_t{kThreads * kEach});
}

TEST(VideoTrack, RefusedSendsCountAsLostAndTheWriteSucceeds) {
    Fixture f;
    f.refuse = true;
    EXPECT_FALSE(f.track->writeSample(accessUnit(3000, 1), kFrameNs));
    VideoTrackStats st = f.track->stats();
    EXPECT_EQ(st.sendFailures, 3u);
    EXPECT_EQ(st.packetsSent, 0u);
    f.refuse = false;
    EXPECT_FALSE(f.track->writeSample(accessUnit(100, 1), kFrameNs));
    EXPECT_EQ(f.track->stats().packetsSent, 1u);
}

TEST(VideoTrack, WritesFailWhenUnboundOrClosedAndNothingIsSent) {
    Fixture f;
    f.track->bind(media::Binding{});
    Error e = f.track->writeSample(accessUnit(100, 1), kFrameNs);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("not bound"), std::string::npos) << e.text();
    EXPECT_EQ(f.track->stats().payloadType, -1);
    f.track->sendReport();
    EXPECT_TRUE(f.rtp.empty());
    EXPECT_TRUE(f.rtcpOut.empty()) << "no report before anything was sent";

    Fixture g;
    g.track->close();
    e = g.track->writeSample(accessUnit(100, 1), kFrameNs);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("closed"), std::string::npos) << e.text();
    EXPECT_TRUE(g.rtp.empty());
}

std::chrono::steady_clock::time_point at(int64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Timestamps follow the capture clock: a frame that was never written (or
// came late) shifts no later one, two frames of one capture time still get
// two timestamps, and the sender report maps wall-clock time onto the
// capture timeline.
TEST(VideoTrack, CaptureTimesGiveTheTimestampsAndASkippedFrameShiftsNoLaterOne) {
    Fixture f;
    const int64_t grabbed[] = {0, kFrameNs, 3 * kFrameNs, 4 * kFrameNs, 4 * kFrameNs};
    for (int64_t g : grabbed) {
        // Written 20 ms after the grab, whatever the encoder took.
        f.now = kStartNs + g + 20'000'000;
        ASSERT_FALSE(f.track->writeSample(accessUnit(100, 1), kFrameNs, at(kStartNs + g)));
    }
    std::vector<uint32_t> stamps;
    for (const Bytes& b : f.rtp) stamps.push_back(rtp::parse(b)->header.timestamp);
    EXPECT_EQ(stamps, (std::vector<uint32_t>{4000000000u, 4000003000u, 4000009000u, 4000012000u,
                                             4000012001u}));
    // 10 ms after the last grab's moment: 900 ticks past its timestamp.
    f.now = kStartNs + 4 * kFrameNs + 10'000'000;
    f.track->sendReport();
    ASSERT_EQ(f.rtcpOut.size(), 1u);
    EXPECT_EQ(rtcp::parse(f.rtcpOut[0])->senderReports[0].rtpTimestamp, 4000012001u + 900u);
    // A writer without capture times goes on where the timeline ends.
    ASSERT_FALSE(f.track->writeSample(accessUnit(100, 1), kFrameNs));
    EXPECT_EQ(rtp::parse(f.rtp.back())->header.timestamp, 4000015000u);
}

// Started with a timer, the track paces: a large frame leaves over time at
// 1.5 x the 2 Mbit/s start estimate, retransmissions go first, the target
// is known, and a queue over 100 ms asks the writer to skip.
TEST(VideoTrack, WithATimerPacketsLeaveAtThePacingRateAndALongQueueSkipsFrames) {
    Fixture f;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::vector<Bytes> sent;
    f.track->start(
        f.ourSession(),
        [&](const uint8_t* d, size_t n) {
            Bytes p(d, d + n);
            if (!rtcp::isRtcp(p)) {
                EXPECT_FALSE(f.peer->unprotectRtp(p));
                sent.push_back(p);
            }
            return true;
        },
        [&](unsigned ms, std::function<void()> fn) {
            timers.emplace_back(f.now + int64_t{ms} * 1'000'000, std::move(fn));
        });
    const int64_t target = f.track->targetBitrate();
    EXPECT_GT(target, 1'500'000);
    EXPECT_LE(target, 2'000'000);
    EXPECT_FALSE(f.track->shouldSkipFrame());
    // 60 kB: 160 ms at 3 Mbit/s.
    ASSERT_FALSE(f.track->writeSample(accessUnit(60'000, 3), kFrameNs, at(f.now)));
    const size_t packets = 51;
    EXPECT_LT(sent.size(), 5u) << "one burst of 5 ms at most";
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(f.track->shouldSkipFrame());
    EXPECT_EQ(f.track->stats().skippedFrames, 1u);
    EXPECT_GT(f.track->stats().pacerQueueMs, 100);
    // A NACK for the first packet: its repair leaves before the media that waits.
    Bytes nack;
    rtcp::appendNack({0x99, 0x11111111, {65500}}, nack);
    f.track->handleRtcp(*rtcp::parse(nack));
    const int64_t begin = f.now;
    size_t rtxAt = 0;
    while (!timers.empty()) {
        auto [when, fn] = std::move(timers.front());
        timers.erase(timers.begin());
        f.now = when;
        size_t before = sent.size();
        fn();
        for (size_t i = before; i < sent.size(); ++i)
            if (rtp::parse(sent[i])->header.ssrc == 0x22222222u) rtxAt = i;
        ASSERT_LT(f.now - begin, 1'000'000'000) << "the queue drains";
    }
    ASSERT_EQ(sent.size(), packets + 1);
    EXPECT_GT(rtxAt, 0u);
    EXPECT_LT(rtxAt, 8u) << "the repair jumped the queue";
    const double seconds = static_cast<double>(f.now - begin) / 1e9;
    EXPECT_GT(seconds, 0.12) << "paced, not one burst";
    EXPECT_LT(seconds, 0.25);
    EXPECT_FALSE(f.track->shouldSkipFrame());
    VideoTrackStats st = f.track->stats();
    EXPECT_EQ(st.packetsSent, packets);
    EXPECT_EQ(st.retransmitted, 1u);
    EXPECT_EQ(st.pacerPackets, 0u);
    EXPECT_EQ(st.estimateBps, 2'000'000);
    f.track->countForcedKeyFrame();
    EXPECT_EQ(f.track->stats().forcedKeyFrames, 1u);
    f.track->close();
    EXPECT_EQ(f.track->targetBitrate(), 0);
}

TEST(SrtpSession, BothProfilesProtectAndTheWrongKeyOrATamperedPacketFails) {
    for (const char* profile : {"SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"}) {
        auto len = SrtpSession::keyLengths(profile);
        ASSERT_TRUE(len.ok());
        Bytes m(2 * (len->key + len->salt), 5);
        for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
        auto a = SrtpSession::create(profile, m, SrtpSession::Side::DtlsClient);
        auto b = SrtpSession::create(profile, m, SrtpSession::Side::DtlsServer);
        auto wrong = SrtpSession::create(profile, m, SrtpSession::Side::DtlsClient);
        ASSERT_TRUE(a.ok() && b.ok() && wrong.ok()) << profile;
        Bytes plain = rtp::serialize({false, 102, 7, 8, 9}, Bytes(100, 0x42));
        Bytes packet = plain;
        ASSERT_FALSE((*a)->protectRtp(packet)) << profile;
        EXPECT_GT(packet.size(), plain.size());
        Bytes tampered = packet;
        tampered[40] ^= 1;
        EXPECT_TRUE((*b)->unprotectRtp(tampered)) << profile;
        Bytes other = packet;
        EXPECT_TRUE((*wrong)->unprotectRtp(other)) << profile << ": our own key is not theirs";
        ASSERT_FALSE((*b)->unprotectRtp(packet)) << profile;
        EXPECT_EQ(packet, plain);
        Bytes rtcpPlain;
        rtcp::appendPli({1, 2}, rtcpPlain);
        Bytes r = rtcpPlain;
        ASSERT_FALSE((*b)->protectRtcp(r));
        ASSERT_FALSE((*a)->unprotectRtcp(r));
        EXPECT_EQ(r, rtcpPlain);
    }
    EXPECT_FALSE(SrtpSession::keyLengths("SRTP_NULL_SHA1_80").ok());
    EXPECT_FALSE(
        SrtpSession::create("SRTP_AES128_CM_SHA1_80", Bytes(10), SrtpSession::Side::DtlsClient)
            .ok());
}

}  // namespace
}  // namespace qr::rtc
