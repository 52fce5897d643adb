// The ICE configuration body and its conversion to the WebRTC layer's list.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/peer_connection.h"

namespace qr::signal {

// Decodes an ICEConfig body: URLs copied; user name and credential only when
// the user name is not empty.
Result<std::vector<rtc::IceServer>> iceFromBody(std::string_view body);

}  // namespace qr::signal
