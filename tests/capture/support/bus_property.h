// Asks a bus object for one of its properties: whether a service still has
// an object (a session, a stream) that it had.
#pragma once

#include <string>

namespace qr::testing {

// Whether `dest` answers Properties.Get(iface, prop) on `path` on the bus at
// `bus` (false when the bus cannot be reached).
bool hasBusProperty(const std::string& bus, const std::string& dest, const std::string& path,
                    const std::string& iface, const std::string& prop);

}  // namespace qr::testing
