// Salted password hashes for the records the server keeps of hosting
// devices: PBKDF2-HMAC-SHA256 with a random salt per record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qr::server {

struct PasswordHash {
    std::string salt;  // lower-case hex
    std::string hash;  // lower-case hex
    uint32_t iterations = 0;
    bool empty() const { return hash.empty(); }
};

// Costs about 20 ms of one core: a hosting agent pays it at every
// registration, and a guesser pays it at every guess.
inline constexpr uint32_t kPasswordIterations = 60000;

// A fresh salt from the system's random source, and the hash of `password`.
PasswordHash hashPassword(std::string_view password, uint32_t iterations = kPasswordIterations);

// Whether `password` is the one `stored` was made from; the comparison takes
// the same time wherever the hashes differ. A record with no hash, a bad salt
// or a silly iteration count matches nothing.
bool passwordMatches(const PasswordHash& stored, std::string_view password);

}  // namespace qr::server
