// The agent's side and a remote side of one data channel over real peer
// connections of the WebRTC layer (our offerer and its test-only answerer),
// signaled directly in one process over loopback.
//
//   RtcPair pair;
//   pair.onRemoteMessage = ...;            // what the remote side receives
//   ASSERT_NO_FATAL_FAILURE(pair.create("file"));
//   ... install the agent's handlers on pair.agentChannel ...
//   ASSERT_NO_FATAL_FAILURE(pair.connect());
//   pair.remoteChannel()->sendText(...);
//
// Header-only; tests that use it link qr_rtc.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"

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
    void create(const std::string& label) {
        auto a = rtc::makeFactory()->create({});
        ASSERT_TRUE(a.ok()) << a.error().text();
        agent = *a;
        rtc::Options answer;
        answer.role = rtc::Role::Answerer;
        auto r = rtc::makeFactory(answer)->create({});
        ASSERT_TRUE(r.ok()) << r.error().text();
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
            std::lock_guard lock(mu_);
            remoteChannel_ = ch;
            cv_.notify_all();
        });
        auto ch = agent->createDataChannel(label);
        ASSERT_TRUE(ch.ok()) << ch.error().text();
        agentChannel = *ch;
    }

    // Offer and answer; returns once the remote side has the channel.
    void connect() {
        auto offer = agent->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text();
        ASSERT_FALSE(agent->setLocalDescription(*offer));
        ASSERT_FALSE(remote->setRemoteDescription(*offer));
        auto answer = remote->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        ASSERT_FALSE(remote->setLocalDescription(*answer));
        ASSERT_FALSE(agent->setRemoteDescription(*answer));
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return remoteChannel_ != nullptr;
        })) << "the remote side never got the channel";
    }

    rtc::DataChannelPtr remoteChannel() {
        std::lock_guard lock(mu_);
        return remoteChannel_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    rtc::DataChannelPtr remoteChannel_;
};

}  // namespace qr::testsupport
