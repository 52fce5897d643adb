// The agent's state directory, chosen afresh at every call (never created here).
//
// The user's configuration directory followed by "quorvale-remote", where the
// configuration directory is XDG_CONFIG_HOME when it holds an absolute path,
// else HOME + "/.config" when HOME is set (and XDG_CONFIG_HOME is unset or
// empty). Without one: HOME + "/.quorvale-remote", or the relative
// ".quorvale-remote" when HOME is empty too.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qr::identity {

// Reads an environment variable; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

std::string stateDir();
std::string stateDir(const Getenv& getenv);

// Creates the directory and its missing parents with mode 0700 (subject to
// the umask); existing directories keep their modes. Returns false on failure.
bool makeDirs(const std::string& path);

}  // namespace qr::identity
