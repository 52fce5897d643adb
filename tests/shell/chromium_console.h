// A console in headless Chromium (tests/peers/chromium_peer.mjs) connected
// to an agent-side peer connection of our WebRTC layer. The caller creates
// the agent's channels before start(); the signaling goes through the peer
// program's line protocol, candidates as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/peer_process.h"
#include "rtc/peer_connection.h"

namespace qr::shell::testing_support {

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
        testpeer::PeerProcess::Options po;
        po.name = "chromium";
        po.onLine = [this](const Json& j) { return fromBrowser(j); };
        auto peer = testpeer::PeerProcess::start(testpeer::chromiumPeerCommand(), std::move(po));
        if (!peer) return Error::wrap("chromium", peer.error());
        {
            std::lock_guard lock(mu_);
            browser_ = std::move(*peer);
        }
        pc_->onLocalCandidate([this](const std::optional<rtc::IceCandidate>& c) {
            Json line = c ? Json{{"type", "candidate"},
                                 {"candidate",
                                  {{"candidate", c->candidate},
                                   {"sdpMid", c->sdpMid.value_or("0")},
                                   {"sdpMLineIndex", c->sdpMLineIndex.value_or(0)}}}}
                          : Json{{"type", "end-of-candidates"}};
            if (auto* b = browser()) (void)b->send(line);
        });
        auto offer = pc_->createOffer();
        if (!offer) return Error::wrap("createOffer", offer.error());
        if (auto e = pc_->setLocalDescription(*offer)) return Error::wrap("setLocalDescription", e);
        if (auto e = browser_->send({{"type", "offer"}, {"sdp", offer->sdp}})) return e;
        auto answer = browser_->waitForType("answer", kStart);
        if (!answer) return answer.error();
        if (auto e = pc_->setRemoteDescription({rtc::SdpType::Answer, answer->value("sdp", "")}))
            return Error::wrap("setRemoteDescription", e);
        std::vector<rtc::IceCandidate> early;
        {
            std::lock_guard lock(mu_);
            answered_ = true;
            early.swap(early_);
        }
        for (auto& c : early) (void)pc_->addRemoteCandidate(c);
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
    testpeer::PeerProcess* browser() {
        std::lock_guard lock(mu_);
        return browser_.get();
    }

    // On the peer program's reader thread: relay its candidates.
    bool fromBrowser(const Json& j) {
        std::string type = j.value("type", "");
        if (type != "candidate" && type != "end-of-candidates") return false;
        rtc::IceCandidate c;
        if (type == "candidate") {
            const Json& cj = j["candidate"];
            c.candidate = cj.value("candidate", "");
            if (cj.contains("sdpMid") && cj["sdpMid"].is_string())
                c.sdpMid = cj["sdpMid"].get<std::string>();
            if (cj.contains("sdpMLineIndex") && cj["sdpMLineIndex"].is_number())
                c.sdpMLineIndex = cj["sdpMLineIndex"].get<uint16_t>();
        }
        bool now;
        {
            std::lock_guard lock(mu_);
            now = answered_;
            if (!now) early_.push_back(c);
        }
        if (now) (void)pc_->addRemoteCandidate(c);
        return true;
    }

    rtc::PeerConnectionPtr pc_;
    std::mutex mu_;  // guards browser_, answered_, early_
    std::unique_ptr<testpeer::PeerProcess> browser_;
    bool answered_ = false;
    std::vector<rtc::IceCandidate> early_;
};

}  // namespace qr::shell::testing_support
