#include "rtc/impl/factory.h"

#include <memory>
#include <utility>

#include "rtc/impl/peer_connection_impl.h"

namespace qr::rtc {

Factory::Factory(Options options) : options_(std::move(options)) {}

Result<PeerConnectionPtr> Factory::create(const Configuration& config) {
    auto pc = PeerConnectionImpl::create(config, options_);
    if (!pc) return pc.error();
    return PeerConnectionPtr(*pc);
}

std::shared_ptr<PeerConnectionFactory> makeFactory() {
    return std::make_shared<Factory>(Options{});
}

}  // namespace qr::rtc
