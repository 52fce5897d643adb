// DTLS 1.2 over the ICE transport (OpenSSL 3), with a fresh ECDSA P-256
// certificate per connection and the peer's certificate checked against the
// fingerprint of its description during the handshake.
//
// Threads: everything runs on the connection's I/O thread (the loop given to
// the constructor), listener calls included, except write(), which any
// thread may call: it queues the record for the I/O thread, so that
// encryption and sending run beside SCTP instead of on its thread. The I/O
// thread encrypts what queued up and hands the datagrams to ICE as one
// batch (sendBatch), so that a burst costs one wake-up and as few system
// calls as the path allows; QR_RTC_SEND_PATH=per-packet in the environment,
// when a transport is made, hands them over one at a time instead, for
// comparison. The receive side batches the same way: the datagrams that
// one wake-up of ICE read are decrypted once the loop is about to wait
// again (a DeferredCall), under one hold of the SSL lock, back to back into
// one batch that the listener takes whole (onDtlsRecords);
// QR_RTC_RECV_PATH=per-datagram reads each datagram as it comes instead,
// for comparison. The SSL object is guarded by one mutex that is never held
// while calling out to a listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/batch_queue.h"
#include "rtc/impl/deferred_call.h"
#include "rtc/impl/event_loop.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;
using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace qr::rtc {

// Frees OpenSSL's handles; with unique_ptr, the one owner of each.
struct OpenSslFree {
    void operator()(SSL* p) const;
    void operator()(SSL_CTX* p) const;
    void operator()(X509* p) const;
    void operator()(EVP_PKEY* p) const;
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// A self-signed certificate and its key.
class Certificate {
  public:
    static Result<std::shared_ptr<Certificate>> generate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    const std::string& fingerprintSha256() const { return fingerprint_; }  // "AB:CD:..."
    X509* x509() const { return x509_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

  private:
    Certificate() = default;
    OpenSslPtr<X509> x509_;
    OpenSslPtr<EVP_PKEY> key_;
    std::string fingerprint_;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
  public:
    enum class Role { Client, Server };

    struct Listener {
        virtual ~Listener() = default;
        virtual void onDtlsConnected() = 0;
        virtual void onDtlsFailed(const Error& e) = 0;
        virtual void onDtlsClosed() = 0;  // the peer sent close_notify
        // The plaintext of the records decrypted in one go, in order; the
        // listener may take the batch's memory (swap it), and what it leaves
        // is cleared after the call.
        virtual void onDtlsRecords(Records& records) = 0;
    };

    // sendDatagram hands one datagram to ICE; it returns false when ICE has
    // no selected pair yet (the datagram is then kept for onIceConnected()).
    // sendBatch hands datagrams to ICE in order, on the I/O thread.
    DtlsTransport(EventLoop& loop, std::shared_ptr<Certificate> cert,
                  std::function<bool(const uint8_t*, size_t)> sendDatagram,
                  std::function<void(const Records&)> sendBatch, Listener* listener);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Creates the session; a client sends its ClientHello at once. The
    // peer's certificate must hash to `fingerprint` under `algorithm`.
    Error start(Role role, const std::string& algorithm, const std::vector<uint8_t>& fingerprint);
    // One datagram from ICE whose first byte is 20..63 (RFC 7983). It is
    // kept and decrypted with the others of the same wake-up, once the
    // loop's current dispatch is done.
    void handleDatagram(const uint8_t* data, size_t len);
    // Sends the datagrams that ICE refused before it had a selected pair.
    void onIceConnected();
    // Queues one record to be encrypted and sent, in order. False before the
    // handshake is done, after a failure or after stop(). Any thread.
    bool write(const uint8_t* data, size_t len);
    bool connected() const;
    // Keying material for DTLS-SRTP (RFC 5764), once connected: the SRTP
    // protection profile name and client key || server key || client salt ||
    // server salt. For the media transport.
    Result<std::pair<std::string, std::vector<uint8_t>>> exportSrtpKeyingMaterial(size_t keyLen,
                                                                                  size_t saltLen);
    // Sends close_notify (when connected) and frees the session.
    void stop();

    // OpenSSL's verify callback hook; public for the C trampoline.
    bool verifyPeer(X509* cert);
    // The write BIO's method; public for the C trampoline.
    int sendOut(const char* data, int len);

    // How the I/O thread hands encrypted records to ICE, and reads what
    // ICE received.
    enum class Sending { Batched, PerDatagram };
    enum class Receiving { Batched, PerDatagram };

  private:
    // I/O thread, SSL lock not held: feeds `arrived` (may be null) to the
    // session datagram by datagram, reading all the plaintext each gives.
    void drive(const Records* arrived = nullptr);
    void flushArrived();
    void armTimer();
    void drainWrites();  // I/O thread

    EventLoop& loop_;
    std::shared_ptr<Certificate> cert_;
    std::function<bool(const uint8_t*, size_t)> sendDatagram_;
    std::function<void(const Records&)> sendBatch_;
    Listener* listener_;
    const Sending sending_;
    const Receiving receiving_;

    mutable std::mutex sslMutex_;  // guards ssl_, ctx_, connected_, failed_, sealInto_
    OpenSslPtr<SSL_CTX> ctx_;
    OpenSslPtr<SSL> ssl_;
    BIO* rbio_ = nullptr;  // owned by ssl_
    bool connected_ = false;
    bool failed_ = false;
    Records* sealInto_ = nullptr;  // the write BIO appends here instead of sending
    std::string expectedAlgorithm_;
    std::vector<uint8_t> expectedFingerprint_;

    std::mutex pendingMutex_;  // guards pending_, iceConnected_
    std::deque<std::string> pending_;
    bool iceConnected_ = false;

    BatchQueue<Records> writes_;
    Records draining_;                 // I/O thread only
    Records sealed_;                   // I/O thread only
    std::atomic<bool> usable_{false};  // connected and not failed or stopped

    guint timer_ = 0;                          // I/O thread only
    Records arrived_;                          // I/O thread only: datagrams not yet read
    Records reading_;                          // I/O thread only
    Records plain_;                            // I/O thread only
    std::unique_ptr<DeferredCall> readLater_;  // made on the I/O thread by start()
};

}  // namespace qr::rtc
