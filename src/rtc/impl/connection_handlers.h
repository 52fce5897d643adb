// The three handlers that the application gives a peer connection (local
// candidates, state changes, remote channels), set from any thread and
// copied out before each call, so that none is called under the lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace qr::rtc {

class ConnectionHandlers {
  public:
    using Candidate = std::function<void(const std::optional<IceCandidate>&)>;
    using State = std::function<void(PeerState)>;
    using Channel = std::function<void(DataChannelPtr)>;

    // Each is ignored once clear() has run.
    void setCandidate(Candidate cb);
    void setState(State cb);
    void setChannel(Channel cb);

    // Copies, empty when unset or cleared.
    Candidate candidate() const;
    State state() const;
    Channel channel() const;

    // Drops all three for good and returns the state handler it held.
    State clear();

  private:
    mutable std::mutex mutex_;  // guards every member below
    bool cleared_ = false;
    Candidate candidate_;
    State state_;
    Channel channel_;
};

}  // namespace qr::rtc
