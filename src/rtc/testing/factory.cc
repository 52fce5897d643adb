// The test switches over the real factory and connection.
#include "rtc/impl/factory.h"

#include <memory>
#include <utility>

#include "rtc/impl/peer_connection_impl.h"
#include "rtc/testing/testing.h"

namespace qr::rtc {

std::shared_ptr<PeerConnectionFactory> makeFactory(Options options) {
    return std::make_shared<Factory>(std::move(options));
}

Error sendRtcpForTest(PeerConnection& pc, std::span<const uint8_t> packet) {
    auto* impl = dynamic_cast<PeerConnectionImpl*>(&pc);
    if (!impl) return Error("send rtcp: not a connection of this layer");
    return impl->sendTestRtcp(packet);
}

}  // namespace qr::rtc
