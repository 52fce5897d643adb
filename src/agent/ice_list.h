// The ICE servers each peer connection is made with: the list start-up
// fetched, kept for the whole process as long as its credentials last.
// A short-lived TURN credential (user name "<expiry>:<label>", expiry in
// Unix seconds, the shared-secret scheme) stops working at its expiry, so
// before a connection whose list holds one that expires within
// kRefreshMargin the list is fetched again; a failed fetch keeps the held
// list (logged). A list without such credentials is never fetched again.
//
// Threads: current() may be called from any thread; it blocks for the fetch
// when it makes one, with no lock held meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "rtc/peer_connection.h"

namespace qr::agent {

inline constexpr std::chrono::seconds kRefreshMargin{300};

// The earliest expiry (Unix seconds) among the short-lived TURN credentials
// of `servers`; nullopt when none has one.
std::optional<int64_t> earliestTurnExpiry(const std::vector<rtc::IceServer>& servers);

class IceList {
  public:
    using Fetch = std::function<Result<std::vector<rtc::IceServer>>()>;
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // `now` defaults to the system clock.
    IceList(std::vector<rtc::IceServer> initial, Fetch fetch, Now now = {});

    std::vector<rtc::IceServer> current();

  private:
    const Fetch fetch_;
    const Now now_;
    std::mutex serversMutex_;
    std::vector<rtc::IceServer> servers_;
};

}  // namespace qr::agent
