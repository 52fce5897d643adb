// The datagram transport over a DatagramLink, in place of ICE: no
// candidates, connected once the remote credentials are set, failed when the
// link goes down. Tests only (Options::link).
//
// Threads: as DatagramTransport; the link's deliveries are posted to the
// I/O thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "rtc/impl/datagram_link.h"
#include "rtc/impl/datagram_transport.h"
#include "rtc/impl/event_loop.h"

namespace qr::rtc {

class LinkTransport final : public DatagramTransport {
  public:
    LinkTransport(EventLoop& io, Listener* listener, std::shared_ptr<DatagramLink> link);
    ~LinkTransport() override;
    LinkTransport(const LinkTransport&) = delete;
    LinkTransport& operator=(const LinkTransport&) = delete;

    const std::string& ufrag() const override { return ufrag_; }
    const std::string& pwd() const override { return pwd_; }
    void gather(const std::vector<IceServer>& servers) override;
    Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd) override;
    Error addRemoteCandidate(const std::string& candidate) override;
    void remoteGatheringDone() override {}
    bool send(const uint8_t* data, size_t len) override;
    void stop() override;

  private:
    void setState(State s);  // I/O thread

    EventLoop& io_;
    Listener* listener_;
    std::shared_ptr<DatagramLink> link_;
    std::string ufrag_, pwd_;
    std::atomic<bool> stopped_{false};
    State state_ = State::New;  // I/O thread only
    bool failed_ = false;       // I/O thread only
};

}  // namespace qr::rtc
