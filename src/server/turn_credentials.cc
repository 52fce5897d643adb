#include "server/turn_credentials.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

namespace qr::server {

namespace {

constexpr size_t kMaxLabel = 64;
constexpr off_t kMaxSecretBytes = 4096;

std::string encodeBase64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

bool validTurnLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabel) return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string turnCredentialFor(std::string_view secret, std::string_view username) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest,
              &len))
        return {};
    return encodeBase64(digest, len);
}

TurnIssuer::TurnIssuer(std::string secret, std::chrono::seconds ttl, Clock now)
    : secret_(std::move(secret)), ttl_(ttl), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Result<TurnCredential> TurnIssuer::issue(std::string_view label) const {
    if (!validTurnLabel(label)) return Error("bad TURN user label");
    auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>((now_() + ttl_).time_since_epoch())
            .count();
    TurnCredential c;
    c.username = std::to_string(expiry) + ":" + std::string(label);
    c.credential = turnCredentialFor(secret_, c.username);
    if (c.credential.empty()) return Error("HMAC-SHA1 failed");
    return c;
}

Result<std::string> readTurnSecret(const std::string& path) {
    auto fail = [&](const std::string& why) { return Error(path + ": " + why); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::sys(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::sys(path, errno);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return fail("readable by group or others (chmod 600 it)");
    if (st.st_size > kMaxSecretBytes) return fail("larger than 4096 bytes");
    std::string raw;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::sys(path, errno);
        if (n == 0) break;
        raw.append(buf, static_cast<size_t>(n));
        if (raw.size() > static_cast<size_t>(kMaxSecretBytes))
            return fail("larger than 4096 bytes");
    }
    std::string secret(text::trimSpace(raw));
    if (secret.empty()) return fail("empty");
    return secret;
}

}  // namespace qr::server
