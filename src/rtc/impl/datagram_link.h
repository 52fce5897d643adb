// One end of a datagram path that a test puts under a peer connection in
// place of ICE (Options::link in rtc/impl/connection_options.h).
// MemoryLink (rtc/testing/memory_link.h) is one with programmable faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qr::rtc {

class DatagramLink {
  public:
    struct Receiver {
        std::function<void(const uint8_t* data, size_t len)> datagram;
        std::function<void()> down;  // the link failed: nothing passes any more
    };

    virtual ~DatagramLink() = default;

    // Installs what this end delivers to; an empty Receiver removes it. Once
    // a removal returns, no delivery is in progress and none comes later.
    // Deliveries come on a thread of the link's and must not block.
    virtual void setReceiver(Receiver r) = 0;
    // One datagram towards the other end; false once the link is down. Any
    // thread.
    virtual bool send(const uint8_t* data, size_t len) = 0;
};

}  // namespace qr::rtc
