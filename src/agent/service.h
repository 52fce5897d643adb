// Installing the agent as a background service (not available on this platform)
// and presenting the access code beyond the banner (nothing to do here).
#pragma once

#include <string>

#include "base/error.h"

namespace qr::agent {

Error installService();
Error uninstallService();
void showAccessCode(const std::string& code);

}  // namespace qr::agent
