#include "identity/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"

namespace qr::identity {

Error readRandom(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::sys("getrandom", errno);
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

void secureRandom(void* buf, size_t len) {
    if (auto err = readRandom(buf, len)) log::fatal("random source failed: " + err.text());
}

std::string randFrom(std::string_view alphabet, size_t n) {
    std::string out;
    if (alphabet.empty()) return out;
    out.reserve(n);
    const uint32_t size = static_cast<uint32_t>(alphabet.size());
    // Largest multiple of size that fits in 32 bits; draws at or above it are
    // thrown away so every symbol is equally likely.
    const uint64_t range = uint64_t(1) << 32;
    const uint64_t limit = range - range % size;
    while (out.size() < n) {
        uint32_t r = 0;
        secureRandom(&r, sizeof r);
        if (r >= limit) continue;
        out += alphabet[r % size];
    }
    return out;
}

std::string randDigits(size_t n) { return randFrom(digitAlphabet, n); }
std::string randAlnum(size_t n) { return randFrom(passwordAlphabet, n); }

}  // namespace qr::identity
