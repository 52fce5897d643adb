// The agent's side and a viewer's side of one data channel over real peer
// connections of the WebRTC layer (our offerer and its test-only answerer),
// signaled directly in one process over loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "rtc/peer_connection.h"
#include "rtc/testing.h"

namespace qr::files::testing_support {

class RtcPair {
  public:
    rtc::PeerConnectionPtr agent, viewer;
    rtc::DataChannelPtr agentChannel;  // as the agent creates it, before the offer
    // Called for every message the viewer receives (on the layer's thread).
    std::function<void(const rtc::Message&)> onViewerMessage;

    ~RtcPair() {
        if (agent) agent->close();
        if (viewer) viewer->close();
    }

    // Creates both connections and the agent's channel; install the
    // channel's handlers, then call connect().
    void create(const std::string& label) {
        auto a = rtc::makeFactory()->create({});
        ASSERT_TRUE(a.ok()) << a.error().text();
        agent = *a;
        rtc::Options answer;
        answer.role = rtc::Role::Answerer;
        auto v = rtc::makeFactory(answer)->create({});
        ASSERT_TRUE(v.ok()) << v.error().text();
        viewer = *v;
        std::weak_ptr<rtc::PeerConnection> wa = agent, wv = viewer;
        agent->onLocalCandidate([wv](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wv.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        viewer->onLocalCandidate([wa](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wa.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        viewer->onDataChannel([this](rtc::DataChannelPtr ch) {
            ch->onMessage([this](const rtc::Message& m) {
                if (onViewerMessage) onViewerMessage(m);
            });
            std::lock_guard lock(mu_);
            viewerChannel_ = ch;
            cv_.notify_all();
        });
        auto ch = agent->createDataChannel(label);
        ASSERT_TRUE(ch.ok()) << ch.error().text();
        agentChannel = *ch;
    }

    // Offer and answer; returns once the viewer has the channel.
    void connect() {
        auto offer = agent->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text();
        ASSERT_FALSE(agent->setLocalDescription(*offer));
        ASSERT_FALSE(viewer->setRemoteDescription(*offer));
        auto answer = viewer->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        ASSERT_FALSE(viewer->setLocalDescription(*answer));
        ASSERT_FALSE(agent->setRemoteDescription(*answer));
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return viewerChannel_ != nullptr;
        })) << "the viewer never got the channel";
    }

    rtc::DataChannelPtr viewerChannel() {
        std::lock_guard lock(mu_);
        return viewerChannel_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    rtc::DataChannelPtr viewerChannel_;
};

}  // namespace qr::files::testing_support
