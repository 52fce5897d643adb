// Small text values kept as files in the state directory.
//
// Nothing here reports a failure: a value that cannot be stored is still
// returned (and simply created again at the next start).
#pragma once

#include <functional>
#include <string>

namespace qr::identity {

// The stored value of `file` in `dir` (trimmed of Unicode white space at both
// ends), or, when the file is missing, unreadable or blank, a value from
// `generate` that is then written to it (directory 0700, file 0600, both
// through the umask; existing modes kept; no line feed added).
std::string loadOrCreate(const std::string& dir, const std::string& file, const std::function<std::string()>& generate);

// The same in stateDir().
std::string loadOrCreate(const std::string& file, const std::function<std::string()>& generate);

}  // namespace qr::identity
