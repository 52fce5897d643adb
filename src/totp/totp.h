// Time-based one-time codes (RFC 6238 with HMAC-SHA1, 30 s steps, 6 digits).
#pragma once

#include <cstdint>
#include <string>

namespace qr::totp {

// A new secret: 20 random bytes as unpadded Base32 (32 characters). A failing
// random source ends the program with a log line "totp: <reason>".
std::string NewSecret();

// The code of the secret for the current time step; empty when the secret
// does not decode.
std::string Now(const std::string& secret);

// The code for one counter value. The secret is trimmed, upper-cased and
// padded with "=" before decoding; empty when it does not decode.
std::string generate(const std::string& secret, uint64_t counter);

// The enrolment URI read by authenticator applications.
std::string URI(const std::string& secret, const std::string& account, const std::string& issuer);

// URL escaping of a path segment and of a query component.
std::string escapePathSegment(const std::string& s);
std::string escapeQueryComponent(const std::string& s);

// The current Unix time in seconds.
int64_t timeNow();

}  // namespace qr::totp
