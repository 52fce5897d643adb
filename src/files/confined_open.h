// Opening a file for a pull so that nothing, not even a symbolic link, can
// lead outside the pull directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qr::files {

// How the path is resolved. Beneath: openat2 relative to the directory with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and RealPath where the kernel
// or a seccomp filter refuses openat2 (ENOSYS, EPERM). RealPath alone:
// realpath of both, the lexical test, then the opened file's device and
// inode compared with those of the resolved path (tests use it directly).
enum class Resolve { Beneath, RealPath };

struct ConfinedFile {
    enum class Refusal { None, Outside, OpenFailed };
    UniqueFd fd;  // open for reading (O_CLOEXEC) when refusal is None
    Refusal refusal = Refusal::None;
    Error error;  // for OpenFailed: "open <path>: <reason>"
};

// Opens `path` (absolute, cleaned, lexically within `dir`) for reading.
// Outside: a symbolic link on the way leads out of `dir`, or is absolute
// (RESOLVE_BENEATH refuses absolute links even when they point inside), or
// loops. `dir`'s own symbolic links are followed: it is the agent's
// configuration, not the viewer's input.
ConfinedFile openWithin(std::string_view dir, std::string_view path,
                        Resolve resolve = Resolve::Beneath);

}  // namespace qr::files
