// ICE over libnice: one stream with one component, trickled candidates,
// consent freshness (RFC 7675) so a vanished peer is noticed.
//
// Batches of datagrams (sendBatch) on a direct UDP pair bypass libnice's
// one-packet send: they go to the selected pair's socket with sendmmsg, a
// run of equal-sized datagrams as one UDP GSO send where the kernel takes
// it. A relayed pair, or one whose state is not connected, goes through
// libnice, which must wrap, or refuse, what it sends.
//
// Threads: everything but send() runs on the connection's I/O thread, and
// the listener is called there. send() may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/connection_options.h"
#include "rtc/impl/datagram_transport.h"
#include "rtc/impl/event_loop.h"

using NiceAgent = struct _NiceAgent;
using GCancellable = struct _GCancellable;
using GSocket = struct _GSocket;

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
    // I/O thread.
    void sendBatch(const Records& datagrams) override;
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

    // The selected pair's own socket and the remote address, when the pair
    // is direct UDP and connected; the socket is held so that its fd stays
    // ours until stop().
    struct DirectPath {
        std::unique_ptr<GSocket, GObjectUnref> socket;
        int fd = -1;
        sockaddr_storage remote{};
        socklen_t remoteLen = 0;
    };
    void updateDirectPath();
    // Sends every record of `all` on the direct path.
    void sendDirect(const Records& all);

    EventLoop& loop_;
    Listener* listener_;
    std::optional<DirectPath> direct_;  // I/O thread only
    bool gso_ = true;                   // until the kernel refuses it; I/O thread only
    std::vector<mmsghdr> sendMsgs_;     // sendDirect()'s, I/O thread only
    std::vector<iovec> sendIovs_;
    std::vector<char> sendControl_;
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
