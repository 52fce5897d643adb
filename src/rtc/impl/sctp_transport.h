// SCTP over DTLS (usrsctp, RFC 8261): one association per connection,
// carrying the data channels' streams.
//
// usrsctp is one stack per process (SctpStack, in sctp_transport.cc), driven
// by a timer thread of ours, "qr-sctp-timer"; every transport holds a
// reference to it, so both start with the first transport and end with the
// last one's stop(). Its callbacks may come on that thread: they only queue
// work for the connection's control thread (or, for output, write to DTLS),
// and they find their transport through the stack's registry of live
// transports, so a callback that comes late finds nothing instead of freed
// memory. Stop a transport before its last owner lets it go (the destructor
// stops it too, but a usrsctp callback must never be the one to do that).
//
// Received data stays in usrsctp's receive buffer until the control thread
// reads it, and it reads only while the listener accepts (acceptingData()):
// a listener that falls behind leaves it there, the receive window closes
// and the peer stops sending, until resumeReading().
//
// Threads: every method runs on the connection's control thread; listener
// calls are made there too, outside usrsctp's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/dtls_transport.h"
#include "rtc/impl/event_loop.h"

struct socket;

namespace qr::rtc {

class SctpStack;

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
        // Whether to read more now. After a no, reading waits for
        // resumeReading().
        virtual bool acceptingData() = 0;
    };

    // Send buffer of usrsctp and the free space that wakes a blocked sender
    // (at least the blocked message).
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
    // Reads what usrsctp holds and hands it on while the listener accepts.
    void resumeReading();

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
    static void onUpcall(struct socket* sock, void* arg, int flags);

  private:
    SctpTransport(EventLoop& loop, std::shared_ptr<DtlsTransport> dtls, Listener* listener);
    Error open(uint16_t localPort, uint16_t remotePort);
    void scheduleRead();      // any thread
    void scheduleWritable();  // any thread
    void checkWritable();
    uint64_t sendBufferUsed();
    void deliver(uint16_t sid, uint32_t ppid, bool eor, std::string data);
    void handleNotification(const std::string& data);
    void tryResets();

    EventLoop& loop_;
    std::shared_ptr<DtlsTransport> dtls_;
    Listener* listener_;
    std::shared_ptr<SctpStack> stack_;  // until stop()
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

    std::vector<char> readBuffer_;
    std::atomic<bool> readScheduled_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> outputStopped_{false};
    std::atomic<bool> writableScheduled_{false};
    std::atomic<size_t> blockedSize_{0};  // the message send() refused, 0 when none
    uint32_t assocId_ = 0;
};

}  // namespace qr::rtc
