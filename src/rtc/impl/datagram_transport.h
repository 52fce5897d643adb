// What the peer connection needs under DTLS: a path for datagrams to the
// remote peer, with the ICE-shaped signaling around it. IceTransport is the
// real one; LinkTransport carries datagrams over a DatagramLink instead, so
// that tests can put faults under DTLS, SCTP and, later, RTP.
//
// Threads: everything but send() runs on the connection's I/O thread, and
// the listener is called there. send() may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/batch_queue.h"
#include "rtc/peer_connection.h"

namespace qr::rtc {

class DatagramTransport {
  public:
    enum class State { New, Checking, Connected, Disconnected, Failed };

    struct Listener {
        virtual ~Listener() = default;
        virtual void onLocalCandidate(const std::string& candidate) = 0;  // "candidate:..."
        virtual void onGatheringDone() = 0;
        virtual void onIceState(State s) = 0;
        virtual void onIcePacket(const uint8_t* data, size_t len) = 0;  // not STUN
    };

    virtual ~DatagramTransport() = default;

    // The local ICE credentials; they never change.
    virtual const std::string& ufrag() const = 0;
    virtual const std::string& pwd() const = 0;

    virtual void gather(const std::vector<IceServer>& servers) = 0;
    virtual Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd) = 0;
    virtual Error addRemoteCandidate(const std::string& candidate) = 0;
    virtual void remoteGatheringDone() = 0;

    // One datagram to the remote; false when there is no path (yet). Any thread.
    virtual bool send(const uint8_t* data, size_t len) = 0;
    // Each of these datagrams to the remote, in order, in as few hand-offs
    // to the system as the path allows; one that cannot go is lost, as with
    // send(). I/O thread.
    virtual void sendBatch(const Records& datagrams) {
        datagrams.forEach([this](const uint8_t* d, size_t n) { send(d, n); });
    }
    // Releases the path. Idempotent.
    virtual void stop() = 0;
};

}  // namespace qr::rtc
