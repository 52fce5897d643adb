// The ICE server list, fetched once from the signaling server's "/config".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "rtc/peer_connection.h"

namespace qr::signal {

// GET base (trailing "/" removed) + "/config" and convert the ICEConfig it
// holds. Only a transport failure before the response headers, or a body that
// does not decode as ICEConfig, is an error; the status is not looked at, a
// body that breaks off is decoded as far as it came, and an empty list is
// returned as such.
Result<std::vector<rtc::IceServer>> fetchICE(const std::string& base, const net::HttpOptions& options = {});

// The conversion alone: URLs copied; user name and credential only when the
// user name is not empty.
Result<std::vector<rtc::IceServer>> iceFromBody(std::string_view body);

}  // namespace qr::signal
