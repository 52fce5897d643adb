// A console in headless Chromium (tests/peers/chromium_peer.mjs) connected
// to an agent-side peer connection of our WebRTC layer. The caller creates
// the agent's channels before start(); the signaling goes through the peer
// program's line protocol, candidates as they come.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/peer_process.h"
#include "rtc/peer_connection.h"
#include "support/peer_signaling.h"

namespace qr::testpeer {

class ChromiumConsole {
  public:
    using Json = testpeer::Json;
    static constexpr auto kStart = std::chrono::seconds(60);  // a browser start on a busy machine

    ~ChromiumConsole() {
        if (pc_) pc_->close();
        std::unique_ptr<testpeer::PeerProcess> b;
        {
            std::lock_guard lock(mu_);
            b = std::move(browser_);
        }
    }

    // Starts the browser, offers, answers; returns once the browser has
    // opened every label in `labels`.
    Error start(rtc::PeerConnectionPtr pc, const std::vector<std::string>& labels) {
        pc_ = std::move(pc);
        signaling_ = std::make_unique<testsupport::PeerSignaling>(pc_);
        testpeer::PeerProcess::Options po;
        po.name = "chromium";
        po.onLine = signaling_->lineHandler();
        auto peer = testpeer::PeerProcess::start(testpeer::chromiumPeerCommand(), std::move(po));
        if (!peer) return Error::wrap("chromium", peer.error());
        {
            std::lock_guard lock(mu_);
            browser_ = std::move(*peer);
        }
        if (auto e = signaling_->connect(*browser_, kStart)) return e;
        for (const auto& label : labels)
            if (auto open = browser_->waitForType("open", label, std::chrono::seconds(30)); !open)
                return open.error();
        return {};
    }

    testpeer::PeerProcess& peer() { return *browser_; }

    // Sends one text message from the browser on `label`.
    Error sendText(const std::string& label, const std::string& text) {
        return browser_->send({{"type", "send"}, {"label", label}, {"text", text}});
    }

    // The next message the browser received on `label` whose text (at most
    // 4,096 bytes are reported) starts with `prefix`.
    Result<Json> waitText(const std::string& label, const std::string& prefix,
                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return browser_->waitFor(
            [&](const Json& j) {
                return j.value("type", "") == "message" && j.value("label", "") == label &&
                       j.value("text", "").rfind(prefix, 0) == 0;
            },
            timeout, "a message starting " + prefix);
    }

  private:
    rtc::PeerConnectionPtr pc_;
    std::unique_ptr<testsupport::PeerSignaling> signaling_;
    std::mutex mu_;  // guards browser_
    std::unique_ptr<testpeer::PeerProcess> browser_;
};

}  // namespace qr::testpeer
