// Switches of the peer connection that only tests and rtc-probe use: the
// agent is always the offerer, gathers every kind of candidate and never
// needs them.
#pragma once

#include <memory>

#include "rtc/peer_connection.h"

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
};

// The real factory with these options for every connection it creates.
std::shared_ptr<PeerConnectionFactory> makeFactory(Options options);

}  // namespace qr::rtc
