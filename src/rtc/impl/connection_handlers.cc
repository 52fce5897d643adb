#include "rtc/impl/connection_handlers.h"

#include <utility>

namespace qr::rtc {

void ConnectionHandlers::setCandidate(Candidate cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cleared_) candidate_ = std::move(cb);
}

void ConnectionHandlers::setState(State cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cleared_) state_ = std::move(cb);
}

void ConnectionHandlers::setChannel(Channel cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cleared_) channel_ = std::move(cb);
}

ConnectionHandlers::Candidate ConnectionHandlers::candidate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return candidate_;
}

ConnectionHandlers::State ConnectionHandlers::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

ConnectionHandlers::Channel ConnectionHandlers::channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
}

ConnectionHandlers::State ConnectionHandlers::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    cleared_ = true;
    candidate_ = nullptr;
    channel_ = nullptr;
    State state = std::move(state_);
    state_ = nullptr;
    return state;
}

}  // namespace qr::rtc
