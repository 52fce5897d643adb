// What a peer connection is made with besides its Configuration. The agent
// always uses the defaults: it is the offerer, gathers every kind of
// candidate and runs over ICE. The other values are the test switches that
// rtc/testing/testing.h offers to tests, benchmarks and rtc-probe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "rtc/impl/datagram_link.h"

namespace qr::rtc {

// Which local candidates ICE may use. RelayOnly: every path goes through a
// TURN relay.
enum class CandidatePolicy { All, RelayOnly };

// Answer mode: the connection answers an offer made by this layer
// (setRemoteDescription(offer), createAnswer(), setLocalDescription(answer))
// and takes the DTLS client role, as browsers do. In this mode
// setRemoteDescription takes an offer instead of an answer.
enum class Role { Offerer, Answerer };

// The DTLS role the answerer takes (setup:active makes it the DTLS client,
// as browsers answer).
enum class AnswerSetup { Active, Passive };

struct Options {
    CandidatePolicy candidatePolicy = CandidatePolicy::All;
    Role role = Role::Offerer;
    AnswerSetup answerSetup = AnswerSetup::Active;
    // When set, datagrams go over this link instead of ICE (rtc/testing/memory_link.h
    // has one with faults): no candidates are gathered, the transport counts
    // as connected once the remote description is set and as failed when
    // the link goes down. One connection per factory then.
    std::shared_ptr<DatagramLink> link;

    // Answer mode with a video section in the offer: the answer keeps the
    // first H.264 format of this packetization mode (none: the section is
    // answered inactive) and, when asked, transport-wide-cc.
    int answerPacketizationMode = 1;
    bool answerTransportCc = true;
    // Answer mode: every RTP and RTCP packet from the peer, after SRTP, on
    // the I/O thread (must not block).
    std::function<void(std::span<const uint8_t> packet, bool rtcp)> onMedia;
};

}  // namespace qr::rtc
