// Packet groups for the delay-based estimate: packets sent within 5 ms of
// a group's first form one group (a burst the pacer let out together), and
// so do packets that arrive within 5 ms of the group's last and sooner than
// their send times would have them. Each completed group yields its
// delays against the group before: how much later (or sooner) it arrived
// than it was sent. Times in microseconds: send times by our clock,
// arrival times by the receiver's; only differences are used.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qr::rtc {

class InterArrival {
  public:
    struct Delta {
        int64_t sendDeltaUs = 0;     // between the two groups' last packets
        int64_t arrivalDeltaUs = 0;  // likewise, by the receiver's clock
        int64_t arrivalUs = 0;       // the completed group's last arrival
    };

    static constexpr int64_t kGroupUs = 5'000;

    // One received packet, in arrival order. A packet sent before the
    // current group began (reordered on the way) is left out.
    std::optional<Delta> add(int64_t sendUs, int64_t arrivalUs);
    void reset();

  private:
    struct Group {
        int64_t firstSendUs = 0;
        int64_t lastSendUs = 0;
        int64_t firstArrivalUs = 0;
        int64_t lastArrivalUs = 0;
    };
    bool belongs(int64_t sendUs, int64_t arrivalUs) const;

    std::optional<Group> current_;
    std::optional<Group> previous_;
};

}  // namespace qr::rtc
