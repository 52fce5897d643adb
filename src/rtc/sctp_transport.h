// SCTP over DTLS (usrsctp, RFC 8261): one association per connection,
// carrying the data channels' streams.
//
// usrsctp is one stack per process, driven by a timer thread of ours; both
// start with the first transport and end with the last. Its callbacks may
// come on that thread: they only queue work for the connection's control
// thread (or, for output, write to DTLS), and they find their transport
// through a registry of live transports, so a callback that comes late finds
// nothing instead of freed memory.
//
// Threads: every method runs on the connection's control thread; listener
// calls are made there too, outside usrsctp's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/batch_queue.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace qr::rtc {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
  public:
    struct Listener {
        virtual ~Listener() = default;
        virtual void onSctpConnected() = 0;
        virtual void onSctpClosed() = 0;  // association lost or shut down
        virtual void onSctpMessage(uint16_t sid, uint32_t ppid, std::string data) = 0;
        // The remote reset these incoming streams (it closed the channels).
        virtual void onSctpIncomingReset(const std::vector<uint16_t>& sids) = 0;
        // Send space became free after send() reported WouldBlock.
        virtual void onSctpWritable() = 0;
    };

    // Send buffer of usrsctp and the free space that wakes a blocked sender.
    static constexpr uint32_t kSendBuffer = 512 * 1024;
    static constexpr uint32_t kSendThreshold = 128 * 1024;

    static Result<std::shared_ptr<SctpTransport>> create(EventLoop& loop,
                                                         std::shared_ptr<DtlsTransport> dtls,
                                                         Listener* listener, uint16_t localPort,
                                                         uint16_t remotePort);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Plaintext of one DTLS record.
    void handleData(const uint8_t* data, size_t len);

    enum class SendResult { Ok, WouldBlock, TooLarge, Failed };
    // One whole message on stream sid, ordered and reliable.
    SendResult send(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t len);
    // Resets our outgoing streams (closes those channels); retried while
    // another reset is in progress.
    void resetStreams(const std::vector<uint16_t>& sids);
    bool connected() const { return connected_; }
    // Aborts the association and closes the socket. Idempotent.
    void stop();

    // Transports alive in the process (tests: none is left after close).
    static size_t liveCount();

    // usrsctp's C callbacks; public for the trampolines.
    static int onOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
    static int onReceive(struct socket* sock, union sctp_sockstore addr, void* data, size_t len,
                         struct sctp_rcvinfo info, int flags, void* ulp);
    static int onSendSpace(struct socket* sock, uint32_t sbFree, void* ulp);

  private:
    struct Inbound {
        uint16_t sid;
        uint32_t ppid;
        int flags;
        std::string data;
    };

    SctpTransport(EventLoop& loop, std::shared_ptr<DtlsTransport> dtls, Listener* listener);
    Error open(uint16_t localPort, uint16_t remotePort);
    void queueInbound(Inbound in);  // any thread
    void processInbound();          // control thread
    void handleNotification(const std::string& data);
    void tryResets();

    EventLoop& loop_;
    std::shared_ptr<DtlsTransport> dtls_;
    Listener* listener_;
    uintptr_t token_ = 0;
    struct socket* sock_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    struct Reassembly {
        std::string data;
        bool dropping = false;
    };
    std::map<uint16_t, Reassembly> partial_;  // per stream, until MSG_EOR
    std::vector<uint16_t> pendingResets_;

    BatchQueue<std::deque<Inbound>> inbox_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> outputStopped_{false};
    std::atomic<bool> writableScheduled_{false};
};

}  // namespace qr::rtc
