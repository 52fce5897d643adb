// Short-lived TURN credentials of the shared-secret scheme: a TURN server
// that holds the same secret (coturn's use-auth-secret with
// static-auth-secret) checks them on its own, with no call back to us.
//
//   user name   "<expiry>:<label>", expiry in Unix seconds
//   credential  Base64(HMAC-SHA1(secret, user name))
//
// The label only names the holder in the TURN server's logs and quotas; it
// grants nothing, but it is ours to choose, never the caller's, and it holds
// no ':' so the expiry cannot be moved.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::server {

struct TurnCredential {
    std::string username;
    std::string credential;
};

// A label of 1 to 64 letters, digits, '-', '_' or '.'.
bool validTurnLabel(std::string_view label);

// The credential for `username` under `secret` (the scheme's formula).
std::string turnCredentialFor(std::string_view secret, std::string_view username);

class TurnIssuer {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // `now` defaults to the system clock.
    TurnIssuer(std::string secret, std::chrono::seconds ttl, Clock now = {});

    // A credential valid for the TTL from now; an error for a label that
    // validTurnLabel refuses.
    Result<TurnCredential> issue(std::string_view label) const;

  private:
    std::string secret_;
    std::chrono::seconds ttl_;
    Clock now_;
};

// The secret of a -turn-secret-file: the file's text without surrounding
// white space. Refused when the file is not a regular file, is readable by
// its group or by others, is empty, or exceeds 4 KiB. Error texts name the
// path, never the content.
Result<std::string> readTurnSecret(const std::string& path);

}  // namespace qr::server
