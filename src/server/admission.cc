#include "server/admission.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "totp/totp.h"

namespace qr::server {

bool secretEqual(std::string_view a, std::string_view b) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> da{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> db{};
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<uint64_t> totpStepOf(const std::string& secret, std::string_view code,
                                   int64_t unixSeconds) {
    if (code.size() != 6 || unixSeconds < 30) return std::nullopt;
    for (char c : code)
        if (c < '0' || c > '9') return std::nullopt;
    auto counter = static_cast<uint64_t>(unixSeconds / 30);
    std::optional<uint64_t> matched;
    // Every step is computed and compared, so the time taken does not tell
    // which step matched.
    for (uint64_t step = counter - 1; step <= counter + 1; ++step) {
        std::string expected = totp::generate(secret, step);
        if (!expected.empty() && secretEqual(expected, code)) matched = step;
    }
    return matched;
}

bool totpAccepts(const std::string& secret, std::string_view code, int64_t unixSeconds) {
    return totpStepOf(secret, code, unixSeconds).has_value();
}

bool credentialsMatch(const Device& device, std::string_view password, std::string_view code,
                      int64_t unixSeconds) {
    if (!device.hosting) return true;
    bool passwordOk = passwordMatches(device.password, password);
    bool codeOk = device.totpSecret.empty() || totpAccepts(device.totpSecret, code, unixSeconds);
    return passwordOk && codeOk;
}

bool FailureLimiter::blocked(const std::string& key, Clock::time_point now) {
    prune(now);
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    while (!it->second.empty() && now - it->second.front() >= window_) it->second.pop_front();
    return static_cast<int>(it->second.size()) >= maxFailures_;
}

void FailureLimiter::fail(const std::string& key, Clock::time_point now) {
    prune(now);
    auto& q = failures_[key];
    q.push_back(now);
    // Only the newest maxFailures count; older ones cannot change a verdict.
    while (static_cast<int>(q.size()) > maxFailures_) q.pop_front();
}

// Forgets keys whose failures have all aged out, at most once per window, so
// a stream of attempts under fresh keys cannot grow the map without bound.
void FailureLimiter::prune(Clock::time_point now) {
    if (now - lastPrune_ < window_) return;
    lastPrune_ = now;
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->second.empty() || now - it->second.back() >= window_) {
            it = failures_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qr::server
