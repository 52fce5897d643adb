// The restore token of the screen-cast portal, kept in a file of its own in
// the state directory so that a hosting agent is asked once: whoever holds
// it can start the same screen cast without a dialog, so the file is 0600
// (like the identity files) and its text is never logged.
#pragma once

#include <string>

#include "base/error.h"

namespace qr::capture {

// The token stored at `path` (trimmed), "" when there is none or the file
// is refused (a symbolic link, not a regular file, over 4 KiB, or text that
// is no token).
std::string loadRestoreToken(const std::string& path);

// Replaces the file at `path` with `token` (0600, written beside it and
// renamed over it; its directory made 0700 when missing). An empty token
// removes the file.
Error storeRestoreToken(const std::string& path, const std::string& token);

}  // namespace qr::capture
