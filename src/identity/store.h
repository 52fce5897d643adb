// Small text values kept as files in the state directory.
//
// Nothing here fails: a value that cannot be stored is still returned (and
// simply created again at the next start). What goes wrong is logged as a
// warning: a file refused for reading, a directory that cannot be written
// (once per directory), a value file open to group or others.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qr::identity {

// A value file longer than this is refused.
inline constexpr size_t kMaxValueBytes = 4096;

// The stored value of `file` in `dir` (trimmed of Unicode white space at both
// ends), or, when the file is missing, unreadable, refused or blank, a value
// from `generate` that is then written to it (directory 0700, file 0600, both
// through the umask; existing modes kept; no line feed added).
//
// Refused, and logged as "warning: <path>: <reason>": a symbolic link (never
// followed, for reading or writing), anything but a regular file (a FIFO is
// never waited on), a file of more than kMaxValueBytes (never read further).
// A new file is created exclusively, so it never lands outside `dir`; an
// existing one is overwritten only when it is a regular file.
std::string loadOrCreate(const std::string& dir, const std::string& file,
                         const std::function<std::string()>& generate);

// The same in stateDir().
std::string loadOrCreate(const std::string& file, const std::function<std::string()>& generate);

}  // namespace qr::identity
