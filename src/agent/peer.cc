// The peer connection's life as the signaling loop sees it.
#include "agent/agent.h"
#include "base/log.h"
#include "base/text.h"

namespace qr::agent {

void Agent::teardownPC() {
    rtc::PeerConnectionPtr old;
    {
        std::lock_guard lock(mu);
        old = std::move(pc);
        pc = nullptr;
        if (stop) {
            stop->raise();
            stop = StopSignal::make();
        }
    }
    if (old) old->close();
    if (resetFiles) resetFiles();
}

void Agent::onPeerJoined() {
    // Admission and the peer connection's start join here with the peer
    // session; until then a viewer's arrival has no effect.
}

rtc::PeerConnectionPtr Agent::currentPC() {
    std::lock_guard lock(mu);
    return pc;
}

void Agent::onAnswer(const std::string& payload) {
    auto desc = rtc::decodeDescription(payload);
    if (!desc) return;
    rtc::PeerConnectionPtr p = currentPC();
    if (!p) return;
    if (auto err = p->setRemoteDescription(*desc))
        log::line("set remote desc: " + text::logSafe(err.text()));
}

void Agent::onCandidate(const std::string& payload) {
    auto cand = rtc::decodeCandidate(payload);
    if (!cand) return;
    rtc::PeerConnectionPtr p = currentPC();
    if (!p) return;
    p->addRemoteCandidate(*cand);
}

}  // namespace qr::agent
