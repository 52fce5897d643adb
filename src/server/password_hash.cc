#include "server/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "identity/random.h"

namespace qr::server {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds on what a record read back may ask for.
constexpr uint32_t kMinIterations = 1000;
constexpr uint32_t kMaxIterations = 10'000'000;

std::string toHex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::array<unsigned char, kHashBytes> derive(std::string_view password, std::string_view salt,
                                             uint32_t iterations) {
    std::array<unsigned char, kHashBytes> out{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

}  // namespace

PasswordHash hashPassword(std::string_view password, uint32_t iterations) {
    std::array<unsigned char, kSaltBytes> salt{};
    identity::secureRandom(salt.data(), salt.size());
    std::string_view saltView(reinterpret_cast<const char*>(salt.data()), salt.size());
    auto hash = derive(password, saltView, iterations);
    return {toHex(salt.data(), salt.size()), toHex(hash.data(), hash.size()), iterations};
}

bool passwordMatches(const PasswordHash& stored, std::string_view password) {
    auto salt = fromHex(stored.salt);
    auto want = fromHex(stored.hash);
    if (!salt || !want || salt->empty() || want->size() != kHashBytes ||
        stored.iterations < kMinIterations || stored.iterations > kMaxIterations)
        return false;
    auto got = derive(password, *salt, stored.iterations);
    return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace qr::server
