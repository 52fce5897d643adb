// The ICE server list, fetched once from the signaling server's "/config".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "rtc/peer_connection.h"
#include "signal/ice.h"

namespace qr::signal {

// GET base (trailing "/" removed) + "/config" and convert the ICEConfig it
// holds. Only a transport failure before the response headers, or a body that
// does not decode as ICEConfig, is an error; the status is not looked at, a
// body that breaks off is decoded as far as it came, and an empty list is
// returned as such.
Result<std::vector<rtc::IceServer>> fetchICE(const std::string& base,
                                             const net::HttpOptions& options = {});

}  // namespace qr::signal
