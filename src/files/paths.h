// Lexical path rules of the file channel: no file system access, no
// symbolic links resolved.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::files {

// The shortest lexically equal form of a "/"-separated path: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (and cannot climb above the root of an absolute path), no trailing "/".
// An empty result is ".".
std::string cleanPath(std::string_view path);

// The last element of a path: trailing "/" dropped first; "" gives ".",
// and a path of only "/" gives "/".
std::string lastElement(std::string_view path);

// The name under which an upload is stored: the last element of the name
// taken as an absolute path ("/" + name, cleaned), so no ".." can climb out
// of the receive directory. Empty when the name is unusable ("", ".", "..",
// "/" and the like). A backslash is no separator.
std::string uploadName(std::string_view name);

// Whether `path` is `dir` or lies below it, both cleaned first. Symbolic
// links are not resolved: this is the lexical half of pull containment.
bool withinDir(std::string_view dir, std::string_view path);

// The path cleaned, joined to the working directory first when relative.
// Fails only when the working directory cannot be read.
Result<std::string> absolutePath(std::string_view path);

// `path` (already cleaned and within `dir`) relative to cleaned `dir`: "."
// when the two are equal.
std::string relativeTo(std::string_view dir, std::string_view path);

}  // namespace qr::files
