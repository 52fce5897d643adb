// The send pacer of a video track: instead of a frame's packets leaving in
// one burst, they leave spread at the pacing rate (1.5 x the bandwidth
// estimate), at most a 5 ms burst at a time. Retransmissions share the same
// budget and go before media that waits. No packet waits longer than the
// longest wait (two seconds unless set): when the pacing rate would keep
// one longer, the queue drains faster.
//
// The caller enqueues, then asks for what may leave now and when to ask
// again. Times in microseconds by any monotonic clock; not thread-safe (the
// track's send lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "rtc/impl/rtp_packet.h"

namespace qr::rtc {

class Pacer {
  public:
    enum class Kind { Media, Retransmission };
    struct Queued {
        rtp::Packet packet;
        Kind kind = Kind::Media;
        int64_t enqueuedUs = 0;
    };

    static constexpr double kPacingFactor = 1.5;
    static constexpr int64_t kBurstUs = 5'000;
    static constexpr int64_t kMaxQueueUs = 2'000'000;

    // The longest a packet may wait; at least 1 ms.
    void setMaxWait(int64_t us);

    // The bandwidth estimate; the pacing rate is kPacingFactor times it.
    void setEstimate(int64_t bps);
    int64_t pacingBps() const { return pacingBps_; }

    void enqueue(rtp::Packet packet, Kind kind, int64_t nowUs);
    // The next packet that may leave at `nowUs`, charged to the budget;
    // nullopt when none may (the queue is empty or the budget spent).
    std::optional<Queued> next(int64_t nowUs);
    // When next() will give a packet, for a timer; nullopt when empty.
    std::optional<int64_t> nextSendUs(int64_t nowUs) const;

    size_t packets() const { return queue_.size(); }
    size_t bytes() const { return bytes_; }
    // How long what waits takes to leave at the pacing rate.
    int64_t queueUs() const;
    // How long the oldest waiting packet has waited.
    int64_t oldestWaitUs(int64_t nowUs) const;

  private:
    void drain(int64_t nowUs);
    double rateBytesPerUs() const;
    static size_t sizeOf(const rtp::Packet& p) { return p.payload.size() + kOverhead; }

    // Headers, extensions, SRTP tag, UDP and IP, roughly.
    static constexpr size_t kOverhead = 60;

    int64_t pacingBps_ = 3'000'000;
    int64_t maxWaitUs_ = kMaxQueueUs;
    std::deque<Queued> queue_;
    size_t retransmissions_ = 0;  // at the queue's front
    size_t bytes_ = 0;
    double debtBytes_ = 0;  // sent ahead of the rate
    int64_t lastUs_ = -1;
};

}  // namespace qr::rtc
