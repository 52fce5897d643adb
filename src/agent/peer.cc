// The peer connection's life as the signaling loop sees it: admission, the
// start, the answer and candidates, the teardown.
#include "agent/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "consent/ask.h"
#include "signal/fetch_ice.h"

namespace qr::agent {

namespace {

IceList::Fetch serverFetch(const std::string& base) {
    return [base] {
        net::HttpOptions o;
        o.timeout = std::chrono::seconds(10);
        return signal::fetchICE(base, o);
    };
}

}  // namespace

Agent::Agent(AgentConfig config, statuswin::StatusWinPtr win, Dialer dial, IceList::Fetch fetchIce)
    : config_(std::move(config)),
      win_(std::move(win)),
      signaling_(std::move(dial)),
      viewer_(config_.display),
      ice_(config_.ice, fetchIce ? std::move(fetchIce) : serverFetch(config_.serverBase)) {}

Agent::~Agent() {
    // Consent tasks may still start a connection; they end first, then the
    // connection and its loops.
    admission_.reset();
    teardownPC();
    peer_.reset();
}

void Agent::makePeerSession(session::Deps deps, std::shared_ptr<consent::Asker> asker) {
    peer_ =
        session::PeerSession::make(std::move(deps), config_.peerSettings(), signaling_, viewer_);
    asker_ = asker ? std::move(asker) : std::make_shared<consent::DesktopAsker>();
    consent::AdmissionHost& host = *this;
    admission_ = std::make_unique<consent::Admission>(config_.consentMode, config_.caps, consented_,
                                                      host, *asker_);
}

void Agent::postState(std::string_view state) { statuswin::State(win_, state); }

void Agent::teardownPC() {
    if (rtc::PeerConnectionPtr old = viewer_.takeForTeardown()) old->close();
    if (peer_) {
        peer_->resetFiles();
        peer_->releaseInput();
    }
}

Error Agent::startPeer() {
    teardownPC();
    if (!peer_) return Error("no peer session");
    return peer_->start(ice_.current());
}

void Agent::onPeerJoined() {
    if (admission_) admission_->onPeerJoined();
}

void Agent::setDisplay(int64_t n) {
    if (peer_) peer_->setDisplay(n);
}

void Agent::onAnswer(const std::string& payload) {
    auto desc = rtc::decodeDescription(payload);
    if (!desc) return;
    rtc::PeerConnectionPtr p = currentPC();
    if (!p) return;
    if (auto err = p->setRemoteDescription(*desc)) {
        log::line("set remote desc: " + text::logSafe(err.text()));
        return;
    }
    if (peer_) peer_->afterAnswer(p);
}

void Agent::onCandidate(const std::string& payload) {
    auto cand = rtc::decodeCandidate(payload);
    if (!cand) return;
    rtc::PeerConnectionPtr p = currentPC();
    if (!p) return;
    (void)p->addRemoteCandidate(*cand);
}

}  // namespace qr::agent
