#include "signal/fetch_ice.h"

#include "base/text.h"
#include "signal/ice.h"

namespace qr::signal {

Result<std::vector<rtc::IceServer>> fetchICE(const std::string& base,
                                             const net::HttpOptions& options) {
    std::string url(text::trimTrailingSlashes(base));
    url += "/config";
    auto body = net::httpGet(url, options);
    if (!body) return body.error();
    return iceFromBody(*body);
}

}  // namespace qr::signal
