// The agent's side and a remote side of one data channel over real peer
// connections of the WebRTC layer (our offerer and its test-only answerer),
// signaled directly in one process over loopback. For tests and benchmarks
// alike: failures come back as text ("" when all went well).
//
//   RtcPair pair;
//   pair.onRemoteMessage = ...;            // what the remote side receives
//   ASSERT_EQ(pair.create("file"), "");
//   ... install the agent's handlers on pair.agentChannel ...
//   ASSERT_EQ(pair.connect(), "");
//   pair.remoteChannel()->sendText(...);
//
// Header-only; tests that use it link qr_rtc.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "support/watched.h"

namespace qr::testsupport {

class RtcPair {
  public:
    rtc::PeerConnectionPtr agent, remote;
    rtc::DataChannelPtr agentChannel;  // as the agent creates it, before the offer
    // Called for every message the remote side receives (on the layer's thread).
    std::function<void(const rtc::Message&)> onRemoteMessage;

    ~RtcPair() {
        if (agent) agent->close();
        if (remote) remote->close();
    }

    // Creates both connections and the agent's channel; install the
    // channel's handlers, then call connect().
    [[nodiscard]] std::string create(const std::string& label) {
        auto a = rtc::makeFactory()->create({});
        if (!a.ok()) return "agent connection: " + a.error().text();
        agent = *a;
        rtc::Options answer;
        answer.role = rtc::Role::Answerer;
        auto r = rtc::makeFactory(answer)->create({});
        if (!r.ok()) return "remote connection: " + r.error().text();
        remote = *r;
        std::weak_ptr<rtc::PeerConnection> wa = agent, wr = remote;
        agent->onLocalCandidate([wr](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wr.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        remote->onLocalCandidate([wa](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wa.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        remote->onDataChannel([this](rtc::DataChannelPtr ch) {
            ch->onMessage([this](const rtc::Message& m) {
                if (onRemoteMessage) onRemoteMessage(m);
            });
            remoteChannel_.update([&](rtc::DataChannelPtr& c) { c = ch; });
        });
        auto ch = agent->createDataChannel(label);
        if (!ch.ok()) return "channel: " + ch.error().text();
        agentChannel = *ch;
        return "";
    }

    // Offer and answer; returns once the remote side has the channel.
    [[nodiscard]] std::string connect(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto offer = agent->createOffer();
        if (!offer.ok()) return "offer: " + offer.error().text();
        if (auto e = agent->setLocalDescription(*offer)) return "agent offer: " + e.text();
        if (auto e = remote->setRemoteDescription(*offer)) return "remote offer: " + e.text();
        auto answer = remote->createAnswer();
        if (!answer.ok()) return "answer: " + answer.error().text();
        if (auto e = remote->setLocalDescription(*answer)) return "remote answer: " + e.text();
        if (auto e = agent->setRemoteDescription(*answer)) return "agent answer: " + e.text();
        if (!remoteChannel_.waitFor([](const rtc::DataChannelPtr& c) { return c != nullptr; },
                                    limit))
            return "the remote side never got the channel";
        return "";
    }

    rtc::DataChannelPtr remoteChannel() { return remoteChannel_.get(); }

  private:
    testsupport::Watched<rtc::DataChannelPtr> remoteChannel_;
};

}  // namespace qr::testsupport
