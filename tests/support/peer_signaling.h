// The signaling between one of our peer connections, the offerer, and a
// test peer program (tests/peers/README.md): candidates both ways as they
// come, in the JSON forms the agent uses, the offer sent and the answer
// applied. The peer's candidates that arrive before the answer is applied
// are held until then.
//
//   PeerSignaling signaling(pc);
//   options.onLine = signaling.lineHandler();   // before the peer starts
//   ... start the peer, create the channels ...
//   Error e = signaling.connect(*peer, timeout);
//
// Header-only; tests that use it link qr_rtc and qr_testpeer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "peers/peer_process.h"
#include "rtc/peer_connection.h"

namespace qr::testsupport {

class PeerSignaling {
  public:
    explicit PeerSignaling(rtc::PeerConnectionPtr pc)
        : pc_(std::move(pc)), state_(std::make_shared<State>()) {
        state_->pc = pc_;
    }

    // For PeerProcess::Options::onLine: takes (returns true for) the peer's
    // "candidate" and "end-of-candidates" lines. It runs on the peer's
    // reader thread and may outlive this object.
    std::function<bool(const testpeer::Json&)> lineHandler() const {
        return [state = state_](const testpeer::Json& line) { return state->take(line); };
    }

    // Sends our candidates to `peer` from now on, offers, and applies the
    // peer's answer, waiting at most `timeout` for it. `peer` must outlive
    // the peer connection's callbacks (close the connection first).
    Error connect(testpeer::PeerProcess& peer, testpeer::Clock::duration timeout) {
        rtc::PeerConnection& pc = *pc_;
        pc.onLocalCandidate([&peer](const std::optional<rtc::IceCandidate>& c) {
            if (c)
                (void)peer.send({{"type", "candidate"},
                                 {"candidate", testpeer::Json::parse(rtc::encodeCandidate(*c))}});
            else
                (void)peer.send({{"type", "end-of-candidates"}});
        });
        auto offer = pc.createOffer();
        if (!offer) return Error::wrap("createOffer", offer.error());
        if (auto e = pc.setLocalDescription(*offer)) return Error::wrap("setLocalDescription", e);
        if (auto e = peer.send({{"type", "offer"}, {"sdp", offer->sdp}})) return e;
        auto answer = peer.waitForType("answer", timeout);
        if (!answer) return answer.error();
        testpeer::Json payload = {{"type", "answer"}, {"sdp", answer->value("sdp", "")}};
        auto desc = rtc::decodeDescription(payload.dump());
        if (!desc) return Error("undecodable answer: " + answer->dump());
        if (auto e = pc.setRemoteDescription(*desc)) return Error::wrap("setRemoteDescription", e);
        state_->answered();
        return {};
    }

  private:
    struct State {
        std::weak_ptr<rtc::PeerConnection> pc;
        std::mutex earlyMutex;  // guards isAnswered, early
        bool isAnswered = false;
        std::vector<rtc::IceCandidate> early;

        bool take(const testpeer::Json& line) {
            std::string type = line.value("type", "");
            rtc::IceCandidate c;  // empty: the end of the peer's candidates
            if (type == "candidate") {
                auto decoded = line.contains("candidate")
                                   ? rtc::decodeCandidate(line["candidate"].dump())
                                   : std::nullopt;
                if (!decoded) return true;
                c = std::move(*decoded);
            } else if (type != "end-of-candidates") {
                return false;
            }
            {
                std::lock_guard lock(earlyMutex);
                if (!isAnswered) {
                    early.push_back(std::move(c));
                    return true;
                }
            }
            if (auto p = pc.lock()) (void)p->addRemoteCandidate(c);
            return true;
        }
        // Hands the held candidates over in order, without holding the lock
        // across the layer's calls: later ones are held until the last batch
        // is in, so that none overtakes the end of candidates.
        void answered() {
            for (;;) {
                std::vector<rtc::IceCandidate> held;
                {
                    std::lock_guard lock(earlyMutex);
                    if (early.empty()) {
                        isAnswered = true;
                        return;
                    }
                    held.swap(early);
                }
                if (auto p = pc.lock())
                    for (const auto& c : held) (void)p->addRemoteCandidate(c);
            }
        }
    };

    rtc::PeerConnectionPtr pc_;
    std::shared_ptr<State> state_;
};

}  // namespace qr::testsupport
