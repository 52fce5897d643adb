#include "signal/ice.h"

#include "base/log.h"
#include "signal/msg.h"

namespace qr::signal {

Result<std::vector<rtc::IceServer>> iceFromBody(std::string_view body) {
    auto cfg = json::decode<ICEConfig>(body);
    if (!cfg) return cfg.error();
    std::vector<rtc::IceServer> out;
    int droppedServers = 0, droppedUrls = 0;
    for (auto& s : cfg->ICEServers) {
        // A user name or credential cut short would be wrong: the entry goes.
        if (out.size() == kMaxIceServers || s.Username.size() > kMaxIceString ||
            (!s.Username.empty() && s.Credential.size() > kMaxIceString)) {
            ++droppedServers;
            continue;
        }
        rtc::IceServer e;
        for (auto& u : s.URLs) {
            if (e.urls.size() == kMaxIceUrls || u.size() > kMaxIceString) {
                ++droppedUrls;
                continue;
            }
            e.urls.push_back(std::move(u));
        }
        if (e.urls.empty() && !s.URLs.empty()) {
            ++droppedServers;
            continue;
        }
        if (!s.Username.empty()) {
            e.username = std::move(s.Username);
            e.credential = std::move(s.Credential);
        }
        out.push_back(std::move(e));
    }
    if (droppedServers > 0 || droppedUrls > 0)
        log::printf(
            "warning: ICE config: dropped {} servers and {} URLs beyond the limits ({} servers, {} "
            "URLs "
            "each, {} bytes per string)",
            droppedServers, droppedUrls, kMaxIceServers, kMaxIceUrls, kMaxIceString);
    return out;
}

}  // namespace qr::signal
