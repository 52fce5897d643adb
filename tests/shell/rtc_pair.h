// The agent's side and a console's side of one "shell" channel over real
// peer connections of the WebRTC layer (our offerer and its test-only
// answerer), signaled directly in one process over loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/testing.h"

namespace qr::shell::testing_support {

class RtcShellPair {
  public:
    rtc::PeerConnectionPtr agent, console;
    rtc::DataChannelPtr agentChannel;  // as the agent creates it, before the offer
    // Called for every message the console receives (on the layer's thread).
    std::function<void(const rtc::Message&)> onConsoleMessage;

    ~RtcShellPair() {
        if (agent) agent->close();
        if (console) console->close();
    }

    // Creates both connections and the agent's channel; set the channel's
    // handlers, then call connect().
    void create() {
        auto a = rtc::makeFactory()->create({});
        ASSERT_TRUE(a.ok()) << a.error().text();
        agent = *a;
        rtc::Options answer;
        answer.role = rtc::Role::Answerer;
        auto c = rtc::makeFactory(answer)->create({});
        ASSERT_TRUE(c.ok()) << c.error().text();
        console = *c;
        std::weak_ptr<rtc::PeerConnection> wa = agent, wc = console;
        agent->onLocalCandidate([wc](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wc.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        console->onLocalCandidate([wa](const std::optional<rtc::IceCandidate>& cand) {
            auto p = wa.lock();
            if (p && cand) p->addRemoteCandidate(*cand);
        });
        console->onDataChannel([this](rtc::DataChannelPtr ch) {
            ch->onMessage([this](const rtc::Message& m) {
                if (onConsoleMessage) onConsoleMessage(m);
            });
            std::lock_guard lock(mu_);
            consoleChannel_ = ch;
            cv_.notify_all();
        });
        auto ch = agent->createDataChannel("shell");
        ASSERT_TRUE(ch.ok()) << ch.error().text();
        agentChannel = *ch;
    }

    // Offer and answer; returns once the console has the channel.
    void connect() {
        auto offer = agent->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text();
        ASSERT_FALSE(agent->setLocalDescription(*offer));
        ASSERT_FALSE(console->setRemoteDescription(*offer));
        auto answer = console->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        ASSERT_FALSE(console->setLocalDescription(*answer));
        ASSERT_FALSE(agent->setRemoteDescription(*answer));
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return consoleChannel_ != nullptr;
        })) << "the console never got the channel";
    }

    rtc::DataChannelPtr consoleChannel() {
        std::lock_guard lock(mu_);
        return consoleChannel_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    rtc::DataChannelPtr consoleChannel_;
};

}  // namespace qr::shell::testing_support
