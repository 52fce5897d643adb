#include "rtc/impl/dtls_transport.h"

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rtc/impl/sdp.h"
#include "rtc/impl/threads.h"

namespace qr::rtc {
namespace {

constexpr int kMtu = 1200;
constexpr size_t kMaxPending = 64;
constexpr size_t kMaxRecord = 16384;  // the largest DTLS plaintext record
// Datagrams of one wake-up read in one go at most: beyond it they are read
// at once, so that a flood cannot pile up here.
constexpr size_t kMaxArrived = 1024;

std::string opensslError(const char* context) {
    unsigned long e = ERR_get_error();
    std::string text = context;
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

int exIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The write BIO: one BIO write is one datagram handed to ICE.
int bioWrite(BIO* b, const char* data, int len) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    return t ? t->sendOut(data, len) : -1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
            return kMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* writeMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qr-ice");
        BIO_meth_set_write(method, bioWrite);
        BIO_meth_set_ctrl(method, bioCtrl);
        BIO_meth_set_create(method, bioCreate);
        return method;
    }();
    return m;
}

int verifyCallback(int, X509_STORE_CTX* store) {
    // Certificates are self-signed: chain errors are expected. Only the
    // leaf's digest against the signaled fingerprint decides.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, exIndex())) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    return t && cert && t->verifyPeer(cert) ? 1 : 0;
}

const EVP_MD* digestFor(const std::string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

}  // namespace

// ---- Certificate ---------------------------------------------------------

Result<std::shared_ptr<Certificate>> Certificate::generate() {
    std::shared_ptr<Certificate> c(new Certificate());
    c->key_.reset(EVP_EC_gen("P-256"));
    if (!c->key_.get()) return Error(opensslError("dtls: generate key"));
    c->x509_.reset(X509_new());
    if (!c->x509_.get()) return Error(opensslError("dtls: new certificate"));
    X509_set_version(c->x509_.get(), 2);
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(c->x509_.get()), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(c->x509_.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(c->x509_.get()), 30L * 24 * 3600);
    X509_set_pubkey(c->x509_.get(), c->key_.get());
    X509_NAME* name = X509_get_subject_name(c->x509_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qr-rtc"), -1, -1, 0);
    X509_set_issuer_name(c->x509_.get(), name);
    if (!X509_sign(c->x509_.get(), c->key_.get(), EVP_sha256()))
        return Error(opensslError("dtls: sign certificate"));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(c->x509_.get(), EVP_sha256(), md, &n))
        return Error(opensslError("dtls: certificate digest"));
    c->fingerprint_ = sdp::formatFingerprint(std::vector<uint8_t>(md, md + n));
    return c;
}

void OpenSslFree::operator()(SSL* p) const { SSL_free(p); }
void OpenSslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OpenSslFree::operator()(X509* p) const { X509_free(p); }
void OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

// ---- DtlsTransport -------------------------------------------------------

namespace {

DtlsTransport::Sending sendingFromEnvironment() {
    const char* path = std::getenv("QR_RTC_SEND_PATH");
    return path && std::strcmp(path, "per-packet") == 0 ? DtlsTransport::Sending::PerDatagram
                                                        : DtlsTransport::Sending::Batched;
}

DtlsTransport::Receiving receivingFromEnvironment() {
    const char* path = std::getenv("QR_RTC_RECV_PATH");
    return path && std::strcmp(path, "per-datagram") == 0 ? DtlsTransport::Receiving::PerDatagram
                                                          : DtlsTransport::Receiving::Batched;
}

}  // namespace

DtlsTransport::DtlsTransport(EventLoop& loop, std::shared_ptr<Certificate> cert,
                             std::function<bool(const uint8_t*, size_t)> sendDatagram,
                             std::function<void(const Records&)> sendBatch, Listener* listener)
    : loop_(loop),
      cert_(std::move(cert)),
      sendDatagram_(std::move(sendDatagram)),
      sendBatch_(std::move(sendBatch)),
      listener_(listener),
      sending_(sendingFromEnvironment()),
      receiving_(receivingFromEnvironment()),
      writes_([this] {
          std::weak_ptr<DtlsTransport> weak = weak_from_this();
          loop_.post([weak] {
              if (auto self = weak.lock()) self->drainWrites();
          });
      }) {}

DtlsTransport::~DtlsTransport() { stop(); }

Error DtlsTransport::start(Role role, const std::string& algorithm,
                           const std::vector<uint8_t>& fingerprint) {
    QR_ASSERT_ON(loop_);
    if (!readLater_) {
        std::weak_ptr<DtlsTransport> weak = weak_from_this();
        readLater_ = std::make_unique<DeferredCall>(loop_, [weak] {
            if (auto self = weak.lock()) self->flushArrived();
        });
    }
    if (!digestFor(algorithm))
        return Error(fmt::format("dtls: unsupported fingerprint algorithm {:?}", algorithm));
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (ssl_.get()) return Error("dtls: already started");
        expectedAlgorithm_ = algorithm;
        expectedFingerprint_ = fingerprint;
        ctx_.reset(SSL_CTX_new(DTLS_method()));
        if (!ctx_.get()) return Error(opensslError("dtls: new context"));
        SSL_CTX_set_min_proto_version(ctx_.get(), DTLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx_.get(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-"
                                "RSA-AES256-GCM-SHA384");
        SSL_CTX_set1_groups_list(ctx_.get(), "P-256:X25519:P-384");
        // Offered for the media transport; data-only peers simply ignore it.
        SSL_CTX_set_tlsext_use_srtp(ctx_.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           verifyCallback);
        if (SSL_CTX_use_certificate(ctx_.get(), cert_->x509()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_.get(), cert_->key()) != 1)
            return Error(opensslError("dtls: use certificate"));
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_.get()) return Error(opensslError("dtls: new session"));
        SSL_set_ex_data(ssl_.get(), exIndex(), this);
        rbio_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio_, -1);
        BIO* wbio = BIO_new(writeMethod());
        BIO_set_data(wbio, this);
        SSL_set_bio(ssl_.get(), rbio_, wbio);
        SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl_.get(), kMtu);
        DTLS_set_link_mtu(ssl_.get(), kMtu);
        if (role == Role::Server)
            SSL_set_accept_state(ssl_.get());
        else
            SSL_set_connect_state(ssl_.get());
    }
    drive();
    return {};
}

bool DtlsTransport::verifyPeer(X509* cert) {
    // Runs inside the handshake, with sslMutex_ held by the caller of
    // SSL_do_handshake; fails closed when no fingerprint is known.
    const EVP_MD* md = digestFor(expectedAlgorithm_);
    if (!md || expectedFingerprint_.empty()) return false;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(cert, md, buf, &n)) return false;
    return n == expectedFingerprint_.size() &&
           std::equal(buf, buf + n, expectedFingerprint_.begin());
}

int DtlsTransport::sendOut(const char* data, int len) {
    auto* p = reinterpret_cast<const uint8_t*>(data);
    if (sealInto_) {
        sealInto_->append(p, static_cast<size_t>(len));
        return len;
    }
    if (sendDatagram_(p, static_cast<size_t>(len))) return len;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Before ICE has a selected pair a flight would be lost and only resent
    // after OpenSSL's 1 s timer: keep it and send it when ICE connects.
    if (!iceConnected_ && pending_.size() < kMaxPending)
        pending_.emplace_back(data, static_cast<size_t>(len));
    return len;  // a datagram transport may lose packets; never an error
}

void DtlsTransport::onIceConnected() {
    std::deque<std::string> out;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        iceConnected_ = true;
        out.swap(pending_);
    }
    for (const auto& d : out) sendDatagram_(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

void DtlsTransport::handleDatagram(const uint8_t* data, size_t len) {
    QR_ASSERT_ON(loop_);
    if (!readLater_) return;  // not started
    arrived_.append(data, len);
    if (receiving_ == Receiving::PerDatagram || arrived_.ends.size() >= kMaxArrived) {
        flushArrived();
        return;
    }
    readLater_->schedule();
}

void DtlsTransport::flushArrived() {
    QR_ASSERT_ON(loop_);
    if (arrived_.ends.empty()) return;
    // The two batches trade places, so that their memory is reused.
    std::swap(arrived_, reading_);
    drive(&reading_);
    reading_.clear();
}

void DtlsTransport::drive(const Records* arrived) {
    QR_ASSERT_ON(loop_);
    enum class Event { None, Connected, Failed, Closed };
    Event event = Event::None;
    std::string failure;
    // Records decrypted by this call, back to back in one reused batch.
    plain_.clear();
    size_t used = 0;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (!ssl_.get() || failed_) return;
        auto readAll = [&] {
            if (!connected_) {
                int r = SSL_do_handshake(ssl_.get());
                if (r == 1) {
                    connected_ = true;
                    usable_ = true;
                    event = Event::Connected;
                } else {
                    int err = SSL_get_error(ssl_.get(), r);
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                        failed_ = true;
                        usable_ = false;
                        event = Event::Failed;
                        failure = opensslError("dtls: handshake failed");
                        return;
                    }
                }
            }
            while (connected_) {
                // Decrypted straight into the batch handed on; its bytes
                // past `used` are room, cut off when the batch is done.
                if (plain_.bytes.size() < used + kMaxRecord) plain_.bytes.resize(used + kMaxRecord);
                int n =
                    SSL_read(ssl_.get(), plain_.bytes.data() + used, static_cast<int>(kMaxRecord));
                if (n > 0) {
                    used += static_cast<size_t>(n);
                    plain_.ends.push_back(used);
                    // Nothing left in the datagram: spare the read that
                    // would only say so.
                    if (SSL_pending(ssl_.get()) == 0 && BIO_ctrl_pending(rbio_) == 0) return;
                    continue;
                }
                int err = SSL_get_error(ssl_.get(), n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
                failed_ = true;
                usable_ = false;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    event = Event::Closed;
                } else {
                    event = Event::Failed;
                    failure = opensslError("dtls: read failed");
                }
                return;
            }
        };
        if (!arrived) {
            readAll();
        } else {
            // One datagram at a time: the memory BIO keeps no boundaries,
            // and a datagram the session rejects must not spoil the next.
            arrived->forEach([&](const uint8_t* d, size_t n) {
                if (failed_) return;
                BIO_write(rbio_, d, static_cast<int>(n));
                readAll();
            });
        }
    }
    plain_.bytes.resize(used);
    armTimer();
    if (event == Event::Connected) listener_->onDtlsConnected();
    if (!plain_.ends.empty()) listener_->onDtlsRecords(plain_);
    plain_.clear();
    if (event == Event::Failed) listener_->onDtlsFailed(Error(failure));
    if (event == Event::Closed) listener_->onDtlsClosed();
}

void DtlsTransport::armTimer() {
    QR_ASSERT_ON(loop_);
    // Retransmission timers matter during the handshake only.
    if (timer_ == 0 && usable_.load(std::memory_order_acquire)) return;
    long ms = -1;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (ssl_.get() && !failed_ && !connected_) {
            timeval tv{};
            if (DTLSv1_get_timeout(ssl_.get(), &tv)) ms = tv.tv_sec * 1000 + tv.tv_usec / 1000;
        }
    }
    loop_.cancel(timer_);
    timer_ = 0;
    if (ms < 0) return;
    timer_ = loop_.after(static_cast<unsigned>(std::max(1L, ms)), [this] {
        timer_ = 0;
        bool failedNow = false;
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            if (!ssl_.get() || failed_ || connected_) return;
            if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
                failed_ = true;
                failedNow = true;
            }
        }
        if (failedNow) {
            listener_->onDtlsFailed(Error("dtls: handshake timed out"));
            return;
        }
        drive();
    });
}

bool DtlsTransport::write(const uint8_t* data, size_t len) {
    if (!usable_.load(std::memory_order_acquire)) return false;
    writes_.add([&](Records& r) { r.append(data, len); });
    return true;
}

void DtlsTransport::drainWrites() {
    QR_ASSERT_ON(loop_);
    // The two batches trade places, so that their memory is reused.
    writes_.take(draining_);
    const bool batched = sending_ == Sending::Batched;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (ssl_.get() && connected_ && !failed_) {
            if (batched) sealInto_ = &sealed_;
            draining_.forEach([&](const uint8_t* d, size_t n) {
                if (SSL_write(ssl_.get(), d, static_cast<int>(n)) <= 0) ERR_clear_error();
            });
            sealInto_ = nullptr;
        }
    }
    draining_.clear();
    if (batched && !sealed_.ends.empty()) sendBatch_(sealed_);
    sealed_.clear();
}

bool DtlsTransport::connected() const {
    std::lock_guard<std::mutex> lock(sslMutex_);
    return connected_ && !failed_;
}

Result<std::pair<std::string, std::vector<uint8_t>>> DtlsTransport::exportSrtpKeyingMaterial(
    size_t keyLen, size_t saltLen) {
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (!ssl_.get() || !connected_) return Error("dtls: not connected");
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
    if (!profile) return Error("dtls: no SRTP profile negotiated");
    std::vector<uint8_t> material(2 * (keyLen + saltLen));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), kLabel,
                                   sizeof kLabel - 1, nullptr, 0, 0) != 1)
        return Error(opensslError("dtls: export keying material"));
    return std::make_pair(std::string(profile->name), std::move(material));
}

void DtlsTransport::stop() {
    // New writes are refused from here on; those already queued (SCTP's
    // ABORT among them) still go out, and then close_notify, before the
    // session is freed: the peer learns of the end at once instead of from
    // consent checks failing seconds later. The write BIO sends each record
    // synchronously, so both have left when this returns.
    usable_ = false;
    if (timer_) {
        loop_.cancel(timer_);
        timer_ = 0;
    }
    writes_.take(draining_);
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (ssl_.get()) {
        if (connected_ && !failed_) {
            draining_.forEach([&](const uint8_t* d, size_t n) {
                if (SSL_write(ssl_.get(), d, static_cast<int>(n)) <= 0) ERR_clear_error();
            });
            SSL_shutdown(ssl_.get());
        }
        ssl_.reset();
        rbio_ = nullptr;
    }
    draining_.clear();
    ctx_.reset();
    failed_ = true;
    ERR_clear_error();
}

}  // namespace qr::rtc
