// The ICE configuration body and its conversion to the WebRTC layer's list.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/peer_connection.h"

namespace qr::signal {

// What a list may hold. A real list has a handful of servers with a URL or
// three each; the limits only keep a hostile server from filling memory.
inline constexpr size_t kMaxIceServers = 32;
inline constexpr size_t kMaxIceUrls = 16;      // per server
inline constexpr size_t kMaxIceString = 1024;  // bytes of a URL, user name or credential

// Decodes an ICEConfig body: URLs copied; user name and credential only when
// the user name is not empty. Beyond the limits, URLs longer than a string may
// be and those past the 16th of a server are dropped, then servers with a too
// long user name or credential, servers left without URLs, and those past the
// 32nd; one warning line says how many:
//   "warning: ICE config: dropped 3 servers and 40 URLs beyond the limits
//   (32 servers, 16 URLs each, 1024 bytes per string)"
Result<std::vector<rtc::IceServer>> iceFromBody(std::string_view body);

}  // namespace qr::signal
