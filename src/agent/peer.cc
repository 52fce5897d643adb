// The peer connection's life as the signaling loop sees it: admission, the
// start, the answer and candidates, the teardown.
#include "agent/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "consent/ask.h"

namespace qr::agent {

Agent::~Agent() {
    // Consent tasks may still start a connection; they end first, then the
    // connection and its loops.
    admission.reset();
    teardownPC();
    peer.reset();
}

void Agent::makePeerSession(session::Deps deps, consent::AskFn ask) {
    session::Settings s;
    s.ice = ice;
    s.codec = session::codecFromName(codec);
    s.backend = session::backendFromName(h264Backend);
    s.caps = session::Capabilities{allowControl, allowClipboard, allowFiles, allowShell};
    s.jpeg.maxWidth = maxWidth;
    s.jpeg.quality = quality;
    s.jpeg.frameGap = std::chrono::nanoseconds(frameGap);
    const session::Capabilities caps = s.caps;
    peer = session::PeerSession::make(std::move(deps), std::move(s), *this);

    consent::AdmissionDeps ad;
    ad.startPeer = [this] { return startPeer(); };
    ad.send = [this](const signal::Msg& m) { return send(m); };
    ad.postState = [this](std::string_view state) { statuswin::State(win, state); };
    ad.ask = ask ? std::move(ask)
                 : [](const std::string& title, const std::string& message,
                      std::chrono::milliseconds timeout) {
                       return consent::Ask(title, message, timeout);
                   };
    admission = std::make_unique<consent::Admission>(consent::consentModeFromName(consentMode),
                                                     caps, consented, std::move(ad));
}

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
    if (peer) {
        peer->resetFiles();
        peer->releaseInput();
    }
}

Error Agent::startPeer() {
    teardownPC();
    if (!peer) return Error("no peer session");
    return peer->start();
}

void Agent::onPeerJoined() {
    if (admission) admission->onPeerJoined();
}

StopPtr Agent::adoptPC(rtc::PeerConnectionPtr p) {
    std::lock_guard lock(mu);
    pc = std::move(p);
    return stop;
}

rtc::PeerConnectionPtr Agent::currentPC() {
    std::lock_guard lock(mu);
    return pc;
}

int64_t Agent::curDisplay() {
    std::lock_guard lock(mu);
    return display;
}

void Agent::storeDisplay(int64_t n) {
    std::lock_guard lock(mu);
    display = n;
}

void Agent::setDisplay(int64_t n) {
    if (peer) peer->setDisplay(n);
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
    (void)p->addRemoteCandidate(*cand);
}

}  // namespace qr::agent
