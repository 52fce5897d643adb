#include "totp/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "identity/random.h"
#include "totp/base32.h"

namespace qr::totp {

int64_t timeNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string NewSecret() {
    unsigned char raw[20];
    if (auto err = identity::readRandom(raw, sizeof raw)) log::fatal("totp: " + err.text());
    std::string s = base32Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

std::string generate(const std::string& secret, uint64_t counter) {
    std::string norm(text::trimSpace(secret));
    for (char& c : norm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (norm.size() % 8 != 0) norm += '=';
    auto key = base32Decode(norm);
    if (!key) return {};
    unsigned char msg[8];
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, digest,
              &len) ||
        len < 20)
        return {};
    unsigned off = digest[len - 1] & 0x0F;
    uint32_t v = (uint32_t(digest[off] & 0x7F) << 24) | (uint32_t(digest[off + 1]) << 16) |
                 (uint32_t(digest[off + 2]) << 8) | digest[off + 3];
    char out[16];
    std::snprintf(out, sizeof out, "%06u", v % 1000000u);
    return out;
}

std::string Now(const std::string& secret) {
    return generate(secret, static_cast<uint64_t>(timeNow()) / 30);
}

namespace {
const char hexUpper[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
    out += '%';
    out += hexUpper[c >> 4];
    out += hexUpper[c & 15];
}
}  // namespace

std::string escapePathSegment(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        bool keep = c < 0x80 && (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' ||
                                 c == '=' || c == '@');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            percent(out, c);
        }
    }
    return out;
}

std::string escapeQueryComponent(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80 && unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            percent(out, c);
        }
    }
    return out;
}

std::string URI(const std::string& secret, const std::string& account, const std::string& issuer) {
    return "otpauth://totp/" + escapePathSegment(issuer) + ":" + escapePathSegment(account) +
           "?issuer=" + escapeQueryComponent(issuer) + "&secret=" + escapeQueryComponent(secret);
}

}  // namespace qr::totp
