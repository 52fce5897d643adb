// SRTP and SRTCP (libsrtp2) with keys from DTLS-SRTP (RFC 5764): one
// outbound context with our key, one inbound context with the peer's.
//
// Profiles: SRTP_AES128_CM_SHA1_80 and SRTP_AEAD_AES_128_GCM, the two our
// DTLS offers in its use_srtp extension.
//
// Threads: every operation may be called from any thread; each direction
// has its own lock (libsrtp's contexts are not thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

using srtp_t = struct srtp_ctx_t_*;

namespace qr::rtc {

class DtlsTransport;

class SrtpSession {
  public:
    enum class Side { DtlsClient, DtlsServer };

    struct KeyLengths {
        size_t key = 0;
        size_t salt = 0;
    };
    // The master key and salt lengths of a DTLS-SRTP profile name; fails for
    // a profile we do not offer.
    static Result<KeyLengths> keyLengths(const std::string& profile);

    // `material` is client key || server key || client salt || server salt,
    // as the DTLS exporter gives it for `profile`.
    static Result<std::unique_ptr<SrtpSession>> create(const std::string& profile,
                                                       const std::vector<uint8_t>& material,
                                                       Side side);
    // Exports the keying material of a connected DTLS transport and creates
    // the session from it.
    static Result<std::unique_ptr<SrtpSession>> fromDtls(DtlsTransport& dtls, Side side);

    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // In place: the packet grows by the authentication tag (and, for RTCP,
    // the SRTCP index); it must hold a whole RTP or RTCP packet.
    Error protectRtp(std::vector<uint8_t>& packet);
    Error protectRtcp(std::vector<uint8_t>& packet);
    // In place: on success the packet shrinks to the plain RTP or RTCP.
    Error unprotectRtp(std::vector<uint8_t>& packet);
    Error unprotectRtcp(std::vector<uint8_t>& packet);

    const std::string& profile() const { return profile_; }

  private:
    SrtpSession() = default;

    std::string profile_;
    std::mutex outMutex_;  // guards out_
    srtp_t out_ = nullptr;
    std::mutex inMutex_;  // guards in_
    srtp_t in_ = nullptr;
};

}  // namespace qr::rtc
