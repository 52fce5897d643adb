// The video track's congestion control end to end in simulated time: the
// real track (packetiser, SRTP, pacer, bandwidth estimate) writes frames of
// the size its target asks for, 30 per second, skipping those it is told
// to; its datagrams cross a bottleneck (LinkShaper: token bucket, queue
// limit, delay) and optional loss to a receiver that answers with
// transport-wide feedback every 50 ms and a receiver report every second,
// as a browser does. One clock drives it all, so ten seconds of video take
// a fraction of a second and no free CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_packet.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/video_track_impl.h"
#include "rtc/testing/link_shaper.h"

namespace qr::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kWallOffsetNs = 1'700'000'000'000'000'000;
constexpr uint8_t kTwccId = 4;
constexpr uint32_t kSsrc = 0x11111111;
constexpr int64_t kFps = 30;

Bytes material() {
    Bytes m(60);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + 1);
    return m;
}

// The transport-wide sequence number in a packet's one-byte extensions.
std::optional<uint16_t> transportSequence(const Bytes& p) {
    if (p.size() < 16 || !(p[0] & 0x10)) return std::nullopt;
    size_t at = 12 + 4 * (p[0] & 0x0f);
    if (p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
    size_t words = size_t{p[at + 2]} << 8 | p[at + 3];
    size_t end = at + 4 + 4 * words;
    at += 4;
    while (at < end && at < p.size()) {
        if (p[at] == 0) {
            ++at;
            continue;
        }
        uint8_t id = p[at] >> 4;
        size_t len = (p[at] & 0x0f) + 1u;
        if (id == kTwccId && len == 2) return static_cast<uint16_t>(p[at + 1] << 8 | p[at + 2]);
        at += 1 + len;
    }
    return std::nullopt;
}

// Events in simulated time, microseconds.
class Simulation {
  public:
    int64_t now() const { return now_; }
    void at(int64_t t, std::function<void()> fn) { events_.push({t, order_++, std::move(fn)}); }
    void runUntil(int64_t end) {
        while (!events_.empty() && events_.top().t <= end) {
            Event e = events_.top();
            events_.pop();
            now_ = e.t;
            e.fn();
        }
        now_ = end;
    }

  private:
    struct Event {
        int64_t t;
        uint64_t order;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return t != o.t ? t > o.t : order > o.order; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    int64_t now_ = 0;
    uint64_t order_ = 0;
};

struct LinkCase {
    const char* name;
    int64_t rateBps;
    double loss = 0;
};

// The whole loop; run(), then read what it measured.
class Loop {
  public:
    explicit Loop(const LinkCase& c, int64_t oneWayDelayUs = 20'000)
        : delayUs_(oneWayDelayUs),
          shaper_({c.rateBps, 3'000,
                   std::max<size_t>(15'000, static_cast<size_t>(c.rateBps / 8 / 4)),
                   oneWayDelayUs}),
          loss_(c.loss) {
        VideoTrackImpl::Identity id{kSsrc, 0x22222222, 1000, 100, 5000, "sim"};
        // A ceiling above the fastest link, so that the link is what bounds.
        VideoTrackInit init;
        init.maxBitrate = 50'000'000;
        track_ = std::make_shared<VideoTrackImpl>(
            init, id, [this] { return sim_.now() * 1000 + kWallOffsetNs; },
            [this] { return sim_.now() * 1000; });
        auto ours = SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(),
                                        SrtpSession::Side::DtlsServer);
        auto theirs = SrtpSession::create("SRTP_AES128_CM_SHA1_80", material(),
                                          SrtpSession::Side::DtlsClient);
        EXPECT_TRUE(ours.ok() && theirs.ok());
        peer_ = std::move(*theirs);
        media::Binding b;
        b.bound = true;
        b.codec = VideoCodec::H264;
        b.payloadType = 102;
        b.rtxPayloadType = 103;
        b.transportCcExtension = kTwccId;
        track_->bind(b);
        track_->start(
            std::shared_ptr<SrtpSession>(std::move(*ours)),
            [this](const uint8_t* d, size_t n) { return onDatagram(d, n); },
            [this](unsigned ms, std::function<void()> fn) {
                sim_.at(sim_.now() + int64_t{ms} * 1000, std::move(fn));
            });
        scheduleFrame(0);
        scheduleFeedback(50'000);
        scheduleReport(1'000'000);
    }

    void setRate(int64_t bps) { shaper_.setRate(bps); }
    void runUntil(int64_t us) { sim_.runUntil(us); }
    int64_t now() const { return sim_.now(); }
    VideoTrackImpl& track() { return *track_; }

    // The estimate at each 100 ms of simulated time, from the start.
    const std::vector<int64_t>& estimates() const { return estimates_; }
    // How long each packet that arrived from `fromUs` on waited at the
    // bottleneck (arrival minus send minus propagation), microseconds.
    std::vector<int64_t> queueDelays(int64_t fromUs = 0) const {
        std::vector<int64_t> out;
        for (const auto& [t, d] : queueDelays_)
            if (t >= fromUs) out.push_back(d);
        return out;
    }
    uint64_t framesWritten() const { return written_; }
    uint64_t framesSkipped() const { return skipped_; }
    // Bytes that crossed the bottleneck after `fromUs`.
    uint64_t deliveredSince(int64_t fromUs) const {
        uint64_t n = 0;
        for (const auto& [t, b] : delivered_)
            if (t >= fromUs) n += b;
        return n;
    }

  private:
    struct Arrival {
        uint16_t sequence;
        int64_t arrivalUs;
    };

    void scheduleFrame(int64_t t) {
        sim_.at(t, [this, t] {
            if (track_->shouldSkipFrame()) {
                ++skipped_;
            } else {
                writeFrame(t);
            }
            scheduleFrame(t + 1'000'000 / kFps);
            if (t % 100'000 < 1'000'000 / kFps) estimates_.push_back(track_->stats().estimateBps);
        });
    }

    // A frame of the size the target asks for, give or take 20 %, as an
    // encoder's rate control delivers it.
    void writeFrame(int64_t t) {
        std::uniform_real_distribution<double> spread(0.8, 1.2);
        const int64_t target = track_->targetBitrate();
        auto size = static_cast<size_t>(static_cast<double>(target) / kFps / 8 * spread(random_));
        Bytes au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41};
        au.resize(std::max<size_t>(size, 20), 0x5a);
        ++written_;
        EXPECT_FALSE(track_->writeSample(
            au, 1'000'000'000 / kFps,
            std::chrono::steady_clock::time_point(std::chrono::microseconds(t))));
    }

    bool onDatagram(const uint8_t* d, size_t n) {
        Bytes p(d, d + n);
        if (rtcp::isRtcp(p)) return true;  // sender reports: not needed here
        const int64_t sent = sim_.now();
        std::uniform_real_distribution<double> chance(0, 1);
        if (chance(random_) < loss_) return true;
        auto arrival = shaper_.admit(n + 28, sent);
        if (!arrival) return true;  // the queue was full
        sim_.at(*arrival, [this, p = std::move(p), sent, size = n + 28]() mutable {
            queueDelays_.emplace_back(sim_.now(), sim_.now() - sent - delayUs_);
            delivered_.emplace_back(sim_.now(), size);
            auto seq = transportSequence(p);
            if (peer_->unprotectRtp(p)) return;
            auto parsed = rtp::parse(p);
            if (!parsed) return;
            if (parsed->header.ssrc == kSsrc) {
                highestMedia_ = std::max<int64_t>(highestMedia_, parsed->header.sequence);
                ++mediaReceived_;
            }
            if (seq) arrivals_.push_back({*seq, sim_.now()});
        });
        return true;
    }

    void scheduleFeedback(int64_t t) {
        sim_.at(t, [this, t] {
            sendFeedback();
            scheduleFeedback(t + 50'000);
        });
    }

    void sendFeedback() {
        if (arrivals_.empty()) return;
        std::sort(arrivals_.begin(), arrivals_.end(), [](const Arrival& a, const Arrival& b) {
            return static_cast<int16_t>(static_cast<uint16_t>(a.sequence - b.sequence)) < 0;
        });
        rtcp::TransportFeedback f;
        f.senderSsrc = 0x99;
        f.mediaSsrc = kSsrc;
        f.feedbackCount = feedbackCount_++;
        uint16_t base = nextReported_ ? *nextReported_ : arrivals_.front().sequence;
        f.baseSequence = base;
        std::map<uint16_t, int64_t> got;
        for (const Arrival& a : arrivals_) got[a.sequence] = a.arrivalUs;
        uint16_t last = arrivals_.back().sequence;
        for (uint16_t s = base;; ++s) {
            auto it = got.find(s);
            rtcp::TransportFeedback::Packet p;
            p.sequence = s;
            p.received = it != got.end();
            // The receiver's clock has another zero than ours.
            if (p.received) p.arrivalUs = it->second + 3'000'000'000;
            f.packets.push_back(p);
            if (s == last) break;
        }
        nextReported_ = static_cast<uint16_t>(last + 1);
        arrivals_.clear();
        Bytes out;
        rtcp::appendTransportFeedback(f, out);
        sim_.at(sim_.now() + delayUs_, [this, out = std::move(out)] {
            auto c = rtcp::parse(out);
            ASSERT_TRUE(c);
            track_->handleRtcp(*c);
        });
    }

    void scheduleReport(int64_t t) {
        sim_.at(t, [this, t] {
            const int64_t expected = highestMedia_ - reportedHighest_;
            const int64_t received = static_cast<int64_t>(mediaReceived_ - reportedReceived_);
            reportedHighest_ = highestMedia_;
            reportedReceived_ = mediaReceived_;
            uint8_t fraction = 0;
            if (expected > 0 && received < expected)
                fraction = static_cast<uint8_t>((expected - received) * 256 / expected);
            Bytes out;
            rtcp::appendReceiverReport({0x99, {{kSsrc, fraction, 0, 0, 0, 0, 0}}}, out);
            sim_.at(sim_.now() + delayUs_,
                    [this, out = std::move(out)] { track_->handleRtcp(*rtcp::parse(out)); });
            scheduleReport(t + 1'000'000);
        });
    }

    Simulation sim_;
    const int64_t delayUs_;
    LinkShaper shaper_;
    double loss_;
    std::mt19937 random_{7};
    std::shared_ptr<VideoTrackImpl> track_;
    std::unique_ptr<SrtpSession> peer_;
    std::vector<Arrival> arrivals_;
    std::optional<uint16_t> nextReported_;
    uint8_t feedbackCount_ = 0;
    int64_t highestMedia_ = 999, reportedHighest_ = 999;
    uint64_t mediaReceived_ = 0, reportedReceived_ = 0;
    std::vector<int64_t> estimates_;
    std::vector<std::pair<int64_t, int64_t>> queueDelays_;  // arrival, delay
    std::vector<std::pair<int64_t, size_t>> delivered_;
    uint64_t written_ = 0, skipped_ = 0;
};

int64_t percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class Convergence : public ::testing::TestWithParam<LinkCase> {};

// From the 2 Mbit/s start the estimate settles within 70-100 % of the link
// inside 10 s, the link carries at least 70 % of its rate over the last
// seconds, and the bottleneck's queue stays short.
TEST_P(Convergence, TheEstimateFindsTheLinkWithinTenSeconds) {
    const LinkCase& c = GetParam();
    Loop loop(c);
    loop.runUntil(10'000'000);
    const auto& e = loop.estimates();
    ASSERT_GE(e.size(), 100u);
    // The last second, sampled every 100 ms.
    std::vector<int64_t> last(e.end() - 10, e.end());
    const int64_t lo = *std::min_element(last.begin(), last.end());
    const int64_t hi = *std::max_element(last.begin(), last.end());
    const int64_t median = percentile(last, 0.5);
    const double used = static_cast<double>(loop.deliveredSince(7'000'000)) * 8 / 3.0;
    // From a 2 Mbit/s start a slow link's buffer fills before the first
    // feedback can tell: what counts is the queue once the start is over.
    const int64_t p95 = percentile(loop.queueDelays(5'000'000), 0.95);
    const int64_t p95All = percentile(loop.queueDelays(), 0.95);
    std::cerr << c.name << ": estimate in the 10th second " << lo / 1000 << ".." << hi / 1000
              << " kbit/s of " << c.rateBps / 1000 << " (" << 100 * lo / c.rateBps << ".."
              << 100 * hi / c.rateBps << " %, median " << 100 * median / c.rateBps
              << " %), link use " << static_cast<int>(100 * used / c.rateBps)
              << " %, queue delay p95 " << p95 / 1000 << " ms after 5 s (" << p95All / 1000
              << " ms over the run), frames " << loop.framesWritten() << " written, "
              << loop.framesSkipped() << " skipped\n";
    RecordProperty("estimate_low_percent", static_cast<int>(100 * lo / c.rateBps));
    RecordProperty("estimate_high_percent", static_cast<int>(100 * hi / c.rateBps));
    RecordProperty("queue_delay_p95_ms", static_cast<int>(p95 / 1000));
    // AIMD probes above the link now and then and falls back: the median
    // settles inside 70-100 %, no sample strays far.
    EXPECT_GE(median, c.rateBps * 70 / 100);
    EXPECT_LE(median, c.rateBps);
    EXPECT_GE(lo, c.rateBps * 60 / 100);
    EXPECT_LE(hi, c.rateBps * 110 / 100);
    EXPECT_GE(used, 0.7 * static_cast<double>(c.rateBps)) << "the link carries 70 % or more";
    EXPECT_LT(p95, 200'000);
}

INSTANTIATE_TEST_SUITE_P(Links, Convergence,
                         ::testing::Values(LinkCase{"link_0_5mbit", 500'000},
                                           LinkCase{"link_2mbit", 2'000'000},
                                           LinkCase{"link_8mbit", 8'000'000},
                                           LinkCase{"link_30mbit", 30'000'000},
                                           LinkCase{"link_2mbit_loss1", 2'000'000, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

class Halving : public ::testing::TestWithParam<LinkCase> {};

// Settled on a link whose rate then halves: within 2 s the estimate is at
// or below the new rate, and it does not collapse below 40 % of it.
TEST_P(Halving, TheEstimateBacksOffWithinTwoSeconds) {
    const LinkCase& c = GetParam();
    Loop loop(c);
    loop.runUntil(10'000'000);
    const int64_t before = loop.track().stats().estimateBps;
    loop.setRate(c.rateBps / 2);
    int64_t backedOffUs = -1;
    for (int64_t t = 10'000'000; t <= 14'000'000; t += 10'000) {
        loop.runUntil(t);
        if (backedOffUs < 0 && loop.track().stats().estimateBps <= c.rateBps / 2)
            backedOffUs = t - 10'000'000;
    }
    const int64_t after = loop.track().stats().estimateBps;
    std::cerr << c.name << ": " << before / 1000 << " kbit/s before, at or below "
              << c.rateBps / 2000 << " after " << backedOffUs / 1000 << " ms, " << after / 1000
              << " kbit/s 4 s later\n";
    RecordProperty("back_off_ms", static_cast<int>(backedOffUs / 1000));
    ASSERT_GE(backedOffUs, 0);
    EXPECT_LE(backedOffUs, 2'000'000);
    EXPECT_GE(after, c.rateBps / 2 * 40 / 100);
}

INSTANTIATE_TEST_SUITE_P(Links, Halving,
                         ::testing::Values(LinkCase{"link_2mbit", 2'000'000},
                                           LinkCase{"link_8mbit", 8'000'000},
                                           LinkCase{"link_30mbit", 30'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::rtc
