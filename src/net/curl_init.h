// libcurl's process-wide initialisation, done once, from whichever thread
// first needs it.
#pragma once

namespace qr::net {

void ensureCurlGlobalInit();

}  // namespace qr::net
