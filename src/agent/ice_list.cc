#include "agent/ice_list.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace qr::agent {

std::optional<int64_t> earliestTurnExpiry(const std::vector<rtc::IceServer>& servers) {
    std::optional<int64_t> earliest;
    for (const auto& s : servers) {
        size_t colon = s.username.find(':');
        if (colon == 0 || colon == std::string::npos || colon > 18) continue;
        int64_t expiry = 0;
        bool digits = true;
        for (size_t i = 0; i < colon && digits; ++i) {
            char c = s.username[i];
            digits = c >= '0' && c <= '9';
            expiry = expiry * 10 + (c - '0');
        }
        if (digits && (!earliest || expiry < *earliest)) earliest = expiry;
    }
    return earliest;
}

IceList::IceList(std::vector<rtc::IceServer> initial, Fetch fetch, Now now)
    : fetch_(std::move(fetch)), now_(std::move(now)), servers_(std::move(initial)) {}

std::vector<rtc::IceServer> IceList::current() {
    std::vector<rtc::IceServer> held;
    {
        std::lock_guard lock(serversMutex_);
        held = servers_;
    }
    auto expiry = earliestTurnExpiry(held);
    if (!expiry || !fetch_) return held;
    auto now = now_ ? now_() : std::chrono::system_clock::now();
    auto left = std::chrono::seconds(*expiry) -
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    if (left > kRefreshMargin) return held;
    auto fresh = fetch_();
    if (!fresh) {
        log::line("warning: could not refresh ICE config (" + text::logSafe(fresh.error().text()) +
                  "), keeping the earlier one");
        return held;
    }
    std::lock_guard lock(serversMutex_);
    servers_ = *fresh;
    return servers_;
}

}  // namespace qr::agent
