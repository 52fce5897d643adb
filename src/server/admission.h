// Who may join an agent: the checks of a viewer's "join" against the
// registered record, and the limit on failed attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/registry.h"

namespace qr::server {

// Equality of two secrets in time that depends on neither their contents nor
// their lengths (both are hashed first, then compared with CRYPTO_memcmp).
bool secretEqual(std::string_view a, std::string_view b);

// True when `code` is the six-digit TOTP code of `secret` for the time step
// of `unixSeconds` or one step either side (clock skew and typing time).
bool totpAccepts(const std::string& secret, std::string_view code, int64_t unixSeconds);
// The time step (of those totpAccepts allows) whose code `code` is; nullopt
// when it is none of them.
std::optional<uint64_t> totpStepOf(const std::string& secret, std::string_view code,
                                   int64_t unixSeconds);

// A one-off session is joined by its code alone; a hosting session needs the
// password (checked against its salted hash) and, when a secret was
// registered, a current code.
bool credentialsMatch(const Device& device, std::string_view password, std::string_view code,
                      int64_t unixSeconds);

// Failed attempts per key in a sliding window: once a key has `maxFailures`
// failures younger than `window`, it is blocked until the oldest one ages out.
class FailureLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    FailureLimiter(int maxFailures, std::chrono::seconds window)
        : maxFailures_(maxFailures), window_(window) {}

    bool blocked(const std::string& key, Clock::time_point now);
    void fail(const std::string& key, Clock::time_point now);

  private:
    void prune(Clock::time_point now);

    int maxFailures_;
    std::chrono::seconds window_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;
    Clock::time_point lastPrune_{};
};

}  // namespace qr::server
