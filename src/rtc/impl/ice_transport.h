// ICE over libnice: one stream with one component, trickled candidates,
// consent freshness (RFC 7675) so a vanished peer is noticed.
//
// Threads: everything but send() runs on the connection's I/O thread, and
// the listener is called there. send() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/connection_options.h"
#include "rtc/impl/datagram_transport.h"
#include "rtc/impl/event_loop.h"

using NiceAgent = struct _NiceAgent;
using GCancellable = struct _GCancellable;

namespace qr::rtc {

// Drops a GObject reference; with unique_ptr, the one owner of it.
struct GObjectUnref {
    void operator()(void* object) const;
};

class IceTransport final : public DatagramTransport {
  public:
    using State = DatagramTransport::State;
    using Listener = DatagramTransport::Listener;

    enum class Mode { Controlling, Controlled };

    static Result<std::unique_ptr<IceTransport>> create(EventLoop& loop, Listener* listener,
                                                        Mode mode, CandidatePolicy policy);
    ~IceTransport() override;
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    const std::string& ufrag() const override { return ufrag_; }
    const std::string& pwd() const override { return pwd_; }

    // Resolves the servers (asynchronously, on this thread's loop), then
    // gathers. Only the first STUN URL is used, and every TURN URL.
    void gather(const std::vector<IceServer>& servers) override;
    Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd) override;
    // "candidate:..." (an "a=" prefix is accepted too). TCP candidates and
    // host names (mDNS) are ignored without an error.
    Error addRemoteCandidate(const std::string& candidate) override;
    void remoteGatheringDone() override;

    // One datagram on the selected pair; false when there is none. Any thread.
    bool send(const uint8_t* data, size_t len) override;
    // Releases the agent and its sockets. Idempotent.
    void stop() override;

    // libnice signal trampolines.
    void handleNewCandidate(void* candidate);
    void handleGatheringDone();
    void handleComponentState(unsigned state);
    void handleSelectedPair();
    void handleRecv(const char* buf, unsigned len);

  private:
    struct Server;
    IceTransport(EventLoop& loop, Listener* listener);
    void resolved(const Server& server, const std::string& ip);
    void resolveFailed();
    void startGathering();
    void releaseRelays(NiceAgent* agent);

    EventLoop& loop_;
    Listener* listener_;
    std::atomic<NiceAgent*> agent_{nullptr};
    unsigned stream_ = 0;
    std::string ufrag_, pwd_;
    bool gatheringStarted_ = false;
    int pendingLookups_ = 0;
    int relays_ = 0;
    State state_ = State::New;
    bool everConnected_ = false;
    std::vector<std::unique_ptr<GCancellable, GObjectUnref>> lookups_;  // lookups in flight
};

}  // namespace qr::rtc
