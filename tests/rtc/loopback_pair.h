// Two connections of this layer in one process, signaled directly: the
// offerer as the agent uses it, the answerer in the test-only answer mode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "support/watched.h"

namespace qr::rtc::testing {

using namespace std::chrono_literals;

// Waits for a condition over shared state with a deadline, never a sleep:
// the state lives beside it, is changed only inside update() and read
// under hold().
class Waiter {
  public:
    template <class F>
    void update(F f) {
        watched_.update([&](std::monostate&) { f(); });
    }
    template <class P>
    bool waitFor(P pred, std::chrono::milliseconds timeout = 10s) {
        return watched_.waitFor([&](const std::monostate&) { return pred(); }, timeout);
    }
    [[nodiscard]] auto hold() { return watched_.hold(); }

  private:
    testsupport::Watched<std::monostate> watched_;
};

struct Pair {
    PeerConnectionPtr offerer;
    PeerConnectionPtr answerer;
    Waiter w;
    std::vector<PeerState> offererStates, answererStates;
    std::vector<DataChannelPtr> remoteChannels;  // as the answerer saw them open
    bool offererGatheringDone = false;

    // Callbacks refer to this object: close before its members go.
    ~Pair() { closeAll(); }
    void closeAll() {
        if (offerer) offerer->close();
        if (answerer) answerer->close();
    }

    // Creates both, wires candidates and states; channels are created by the
    // caller on `offerer` before connect().
    void create(Options offererOptions = {}, Configuration config = {},
                Options answererOptions = {}) {
        auto f = makeFactory(offererOptions);
        auto o = f->create(config);
        ASSERT_TRUE(o.ok()) << o.error().text();
        offerer = *o;
        Options ao = answererOptions;
        ao.role = Role::Answerer;
        auto a = makeFactory(ao)->create({});
        ASSERT_TRUE(a.ok()) << a.error().text();
        answerer = *a;
        std::weak_ptr<PeerConnection> wa = answerer, wo = offerer;
        offerer->onLocalCandidate([this, wa](const std::optional<IceCandidate>& c) {
            if (!c) {
                w.update([&] { offererGatheringDone = true; });
                return;
            }
            // Through the JSON forms, as the agent sends them.
            auto decoded = decodeCandidate(encodeCandidate(*c));
            if (auto p = wa.lock(); p && decoded) p->addRemoteCandidate(*decoded);
        });
        answerer->onLocalCandidate([wo](const std::optional<IceCandidate>& c) {
            if (auto p = wo.lock(); p && c)
                p->addRemoteCandidate(*decodeCandidate(encodeCandidate(*c)));
        });
        offerer->onStateChange(
            [this](PeerState s) { w.update([&] { offererStates.push_back(s); }); });
        answerer->onStateChange(
            [this](PeerState s) { w.update([&] { answererStates.push_back(s); }); });
        answerer->onDataChannel(
            [this](DataChannelPtr ch) { w.update([&] { remoteChannels.push_back(ch); }); });
    }

    // Offer and answer between the two, as they are (not through the JSON
    // forms), without waiting for anything.
    void signal() {
        auto offer = offerer->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text();
        ASSERT_FALSE(offerer->setLocalDescription(*offer));
        ASSERT_FALSE(answerer->setRemoteDescription(*offer));
        auto answer = answerer->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        ASSERT_FALSE(answerer->setLocalDescription(*answer));
        Error e = offerer->setRemoteDescription(*answer);
        ASSERT_FALSE(e) << e.text();
    }

    // Offer, answer; returns when both are connected.
    void connect() {
        auto offer = offerer->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text();
        ASSERT_FALSE(offerer->setLocalDescription(*offer));
        auto remoteOffer = decodeDescription(encodeDescription(*offer));
        ASSERT_TRUE(remoteOffer);
        ASSERT_FALSE(answerer->setRemoteDescription(*remoteOffer));
        auto answer = answerer->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        ASSERT_FALSE(answerer->setLocalDescription(*answer));
        Error e = offerer->setRemoteDescription(*decodeDescription(encodeDescription(*answer)));
        ASSERT_FALSE(e) << e.text();
        ASSERT_TRUE(w.waitFor([&] {
            return reached(offererStates, PeerState::Connected) &&
                   reached(answererStates, PeerState::Connected);
        })) << "offerer "
            << names(offererStates) << " answerer " << names(answererStates);
    }

    static bool reached(const std::vector<PeerState>& v, PeerState s) {
        for (auto x : v)
            if (x == s) return true;
        return false;
    }
    static std::string names(const std::vector<PeerState>& v) {
        std::string out;
        for (auto s : v) out += std::string(stateName(s)) + " ";
        return out;
    }
};

}  // namespace qr::rtc::testing
