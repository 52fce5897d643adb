// Running code in a process whose descriptor limit is nearly used up, to see
// how it fails when a pipe or a file cannot be opened.
#pragma once

#include <functional>
#include <string>

namespace qr::testsupport {

// Forks; the child keeps descriptors 0 to 2 only (1 is a pipe to this
// process), limits itself to `free` more, runs `body` and writes what it
// returns to the pipe. Returns that text once the child has ended ("" when
// the child died first); the test process keeps its own limit.
std::string withFreeDescriptors(int free, const std::function<std::string()>& body);

}  // namespace qr::testsupport
