#include "rtc/impl/srtp_session.h"

#include <fmt/core.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "rtc/impl/dtls_transport.h"

namespace qr::rtc {
namespace {

constexpr char kAesCm80[] = "SRTP_AES128_CM_SHA1_80";
constexpr char kAesGcm128[] = "SRTP_AEAD_AES_128_GCM";

// Replay window of the inbound context: RTCP from the peer only, but RTP
// too in the test answerer, where retransmissions come on their own SSRC.
constexpr unsigned long kReplayWindow = 1024;

Error initOnce() {
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok)
        return Error(fmt::format("srtp: init failed ({})", static_cast<int>(status)));
    return {};
}

Error makeContext(srtp_t* ctx, const std::string& profile, srtp_ssrc_type_t type,
                  std::vector<unsigned char>& key) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == kAesCm80) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    policy.ssrc.type = type;
    policy.key = key.data();
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    srtp_err_status_t s = srtp_create(ctx, &policy);
    if (s != srtp_err_status_ok)
        return Error(fmt::format("srtp: create context failed ({})", static_cast<int>(s)));
    return {};
}

Error status(srtp_err_status_t s, const char* what) {
    if (s == srtp_err_status_ok) return {};
    return Error(fmt::format("srtp: {} failed ({})", what, static_cast<int>(s)));
}

template <class Fn>
Error grow(std::vector<uint8_t>& packet, size_t extra, const char* what, Fn&& fn) {
    if (packet.size() > static_cast<size_t>(INT_MAX) - extra)
        return Error(fmt::format("srtp: {}: packet too large", what));
    int len = static_cast<int>(packet.size());
    packet.resize(packet.size() + extra);
    srtp_err_status_t s = fn(packet.data(), &len);
    packet.resize(s == srtp_err_status_ok ? static_cast<size_t>(len) : packet.size() - extra);
    return status(s, what);
}

template <class Fn>
Error shrink(std::vector<uint8_t>& packet, const char* what, Fn&& fn) {
    if (packet.size() > static_cast<size_t>(INT_MAX))
        return Error(fmt::format("srtp: {}: packet too large", what));
    int len = static_cast<int>(packet.size());
    srtp_err_status_t s = fn(packet.data(), &len);
    if (s == srtp_err_status_ok) packet.resize(static_cast<size_t>(len));
    return status(s, what);
}

}  // namespace

Result<SrtpSession::KeyLengths> SrtpSession::keyLengths(const std::string& profile) {
    if (profile == kAesCm80) return KeyLengths{16, 14};
    if (profile == kAesGcm128) return KeyLengths{16, 12};
    return Error(fmt::format("srtp: unsupported protection profile {}", profile));
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const std::string& profile,
                                                         const std::vector<uint8_t>& material,
                                                         Side side) {
    if (Error e = initOnce()) return e;
    auto lengths = keyLengths(profile);
    if (!lengths) return lengths.error();
    const size_t k = lengths->key, s = lengths->salt;
    if (material.size() != 2 * (k + s)) return Error("srtp: keying material of the wrong size");
    // Each context's master key is the key followed by the salt.
    auto masterKey = [&](bool client) {
        std::vector<unsigned char> key;
        const uint8_t* keyAt = material.data() + (client ? 0 : k);
        const uint8_t* saltAt = material.data() + 2 * k + (client ? 0 : s);
        key.insert(key.end(), keyAt, keyAt + k);
        key.insert(key.end(), saltAt, saltAt + s);
        return key;
    };
    bool weAreClient = side == Side::DtlsClient;
    std::vector<unsigned char> local = masterKey(weAreClient);
    std::vector<unsigned char> remote = masterKey(!weAreClient);
    std::unique_ptr<SrtpSession> session(new SrtpSession());
    session->profile_ = profile;
    Error e = makeContext(&session->out_, profile, ssrc_any_outbound, local);
    if (!e) e = makeContext(&session->in_, profile, ssrc_any_inbound, remote);
    std::memset(local.data(), 0, local.size());
    std::memset(remote.data(), 0, remote.size());
    if (e) return e;
    return session;
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::fromDtls(DtlsTransport& dtls, Side side) {
    // The profile decides the lengths: ask for the usual ones first and
    // again when the negotiated profile has others.
    auto material = dtls.exportSrtpKeyingMaterial(16, 14);
    if (!material) return material.error();
    auto lengths = keyLengths(material->first);
    if (!lengths) return lengths.error();
    if (lengths->key != 16 || lengths->salt != 14) {
        material = dtls.exportSrtpKeyingMaterial(lengths->key, lengths->salt);
        if (!material) return material.error();
    }
    auto session = create(material->first, material->second, side);
    std::memset(material->second.data(), 0, material->second.size());
    return session;
}

SrtpSession::~SrtpSession() {
    if (out_) srtp_dealloc(out_);
    if (in_) srtp_dealloc(in_);
}

Error SrtpSession::protectRtp(std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(outMutex_);
    return grow(packet, SRTP_MAX_TRAILER_LEN, "protect rtp",
                [&](uint8_t* d, int* n) { return srtp_protect(out_, d, n); });
}

Error SrtpSession::protectRtcp(std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(outMutex_);
    return grow(packet, SRTP_MAX_TRAILER_LEN + 4, "protect rtcp",
                [&](uint8_t* d, int* n) { return srtp_protect_rtcp(out_, d, n); });
}

Error SrtpSession::unprotectRtp(std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(inMutex_);
    return shrink(packet, "unprotect rtp",
                  [&](uint8_t* d, int* n) { return srtp_unprotect(in_, d, n); });
}

Error SrtpSession::unprotectRtcp(std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(inMutex_);
    return shrink(packet, "unprotect rtcp",
                  [&](uint8_t* d, int* n) { return srtp_unprotect_rtcp(in_, d, n); });
}

}  // namespace qr::rtc
