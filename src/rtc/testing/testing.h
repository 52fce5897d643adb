// Switches of the peer connection that only tests, benchmarks and rtc-probe
// use (rtc/impl/connection_options.h lists them), in the qr_rtc_testing
// library: the agent is always the offerer, gathers every kind of candidate
// and never needs them.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "rtc/impl/connection_options.h"
#include "rtc/peer_connection.h"

namespace qr::rtc {

// Answer mode: protects one plain RTCP packet (compound or not) and sends it
// to the peer. Fails before SRTP exists or on another kind of connection.
Error sendRtcpForTest(PeerConnection& pc, std::span<const uint8_t> rtcp);

// The real factory with these options for every connection it creates.
std::shared_ptr<PeerConnectionFactory> makeFactory(Options options);

}  // namespace qr::rtc
