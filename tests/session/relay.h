// A real signaling server between the agent and a real test peer: the
// scripted server (tests/agent/signal_server.py) in relay mode takes the
// agent's WebSocket, and this harness carries the agent's offer and
// candidates to the peer program and the peer's answer and candidates back
// as the viewer's signaling messages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/peer_process.h"
#include "support/child.h"
#include "support/watched.h"

namespace qr::sessiontest {

using Json = nlohmann::json;
using testpeer::PeerProcess;

class RelayServer {
  public:
    // One list of steps per connection (tests/agent/signal_server.py); the
    // default relays every connection.
    explicit RelayServer(const Json& script = Json::array({Json::array({{{"relay", true}}})}))
        : child_({"/usr/bin/python3", std::string(QR_SOURCE_DIR) + "/tests/agent/signal_server.py",
                  script.dump()},
                 options()) {
        reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
        events_.waitFor([this](const auto&) { return port_.load() != 0; },
                        std::chrono::seconds(20));
    }
    ~RelayServer() {
        reader_.request_stop();
        reader_.join();
        child_.kill();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_.load()); }

    // Runs on the reader thread for each event as it arrives.
    void onEvent(std::function<void(const Json&)> hook) {
        std::lock_guard lock(hookMutex_);
        hook_ = std::move(hook);
    }

    // Orders for a relaying connection.
    bool send(int conn, const std::string& text) { return order({{"conn", conn}, {"send", text}}); }
    bool close(int conn) { return order({{"conn", conn}, {"close", true}}); }

    std::vector<Json> events() const { return events_.get(); }
    // The messages the agent sent on `conn`.
    std::vector<std::string> received(int conn) const { return received(events(), conn); }
    static std::vector<std::string> received(const std::vector<Json>& events, int conn) {
        std::vector<std::string> out;
        for (const Json& e : events)
            if (e.contains("recv") && e.value("conn", -1) == conn) out.push_back(e["recv"]);
        return out;
    }
    // Waits until pred(all events so far) holds.
    bool waitAll(const std::function<bool(const std::vector<Json>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return events_.waitFor(pred, limit);
    }
    // Waits for one event that matches.
    bool waitEvent(const std::function<bool(const Json&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitAll(
            [&](const std::vector<Json>& all) {
                for (const Json& e : all)
                    if (pred(e)) return true;
                return false;
            },
            limit);
    }
    // A connection that takes orders.
    bool waitRelaying(int conn) {
        return waitEvent(
            [conn](const Json& e) { return e.value("conn", -1) == conn && e.contains("relay"); });
    }
    // The agent has sent more than `from` messages of this type on `conn`.
    bool waitType(int conn, const std::string& type, size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitAll(
            [&](const std::vector<Json>& all) { return countType(all, conn, type) > from; }, limit);
    }
    size_t countType(int conn, const std::string& type) const {
        return countType(events(), conn, type);
    }
    static size_t countType(const std::vector<Json>& events, int conn, const std::string& type) {
        size_t n = 0;
        for (const std::string& r : received(events, conn)) {
            Json m = Json::parse(r, nullptr, false);
            if (m.is_object() && m.value("type", "") == type) ++n;
        }
        return n;
    }

  private:
    static testsupport::Child::Options options() {
        testsupport::Child::Options o;
        o.in = testsupport::Stream::Pipe;
        o.err = testsupport::Stream::Pipe;
        return o;
    }
    bool order(const Json& o) {
        std::lock_guard lock(inMutex_);
        return child_.write(o.dump() + "\n");
    }
    void readLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto line = child_.readLine(testsupport::Output::Out, std::chrono::milliseconds(100));
            if (!line) {
                if (child_.fd(testsupport::Output::Out) < 0) return;
                continue;
            }
            Json e = Json::parse(*line, nullptr, false);
            if (!e.is_object()) continue;
            if (e.contains("port")) port_ = e["port"].get<int>();
            {
                std::lock_guard lock(hookMutex_);
                if (hook_) hook_(e);
            }
            events_.update([&](auto& v) { v.push_back(e); });
        }
    }

    testsupport::Child child_;
    std::mutex inMutex_;  // guards the child's input
    std::atomic<int> port_{0};
    testsupport::Watched<std::vector<Json>> events_;
    std::mutex hookMutex_;  // guards hook_ and is held while it runs
    std::function<void(const Json&)> hook_;
    std::jthread reader_;  // last: stopped first
};

// One viewer: a peer program that answers the agent's offer. The agent's
// "offer" and "candidate" messages on the server's connection go to the
// peer; its answer (unless held) and candidates go back through the server.
class Viewer {
  public:
    struct Options {
        std::string answerType = "answer";  // the "type" of the answer's payload
        bool holdAnswer = false;            // leave the answer to the test
    };

    Viewer(RelayServer& server, int conn, std::vector<std::string> command, std::string name,
           Options options)
        : server_(server), conn_(conn), options_(std::move(options)) {
        PeerProcess::Options po;
        po.name = std::move(name);
        po.onLine = [this](const Json& line) { return fromPeer(line); };
        auto started = PeerProcess::start(std::move(command), std::move(po));
        if (started) peer_ = std::move(*started);
        startError_ = started ? "" : started.error().text();
    }
    Viewer(RelayServer& server, int conn, std::vector<std::string> command, std::string name)
        : Viewer(server, conn, std::move(command), std::move(name), Options{}) {}

    PeerProcess* peer() { return peer_.get(); }
    // The SDP of the peer's last answer.
    std::string lastAnswer() {
        std::lock_guard lock(answerMutex_);
        return lastAnswer_;
    }
    const std::string& startError() const { return startError_; }
    int conn() const { return conn_; }

    // The agent's message on the viewer's connection.
    void fromAgent(const Json& msg) {
        if (!peer_) return;
        const std::string type = msg.value("type", "");
        const Json payload = msg.value("payload", Json::object());
        if (type == "offer") {
            (void)peer_->send({{"type", "offer"}, {"sdp", payload.value("sdp", "")}});
        } else if (type == "candidate") {
            (void)peer_->send({{"type", "candidate"}, {"candidate", payload}});
        }
    }
    // Sends an answer's payload as the viewer would.
    bool answer(const std::string& type, const std::string& sdp) {
        Json m = {{"type", "answer"}, {"payload", {{"type", type}, {"sdp", sdp}}}};
        return server_.send(conn_, m.dump());
    }

  private:
    bool fromPeer(const Json& line) {
        const std::string type = line.value("type", "");
        if (type == "candidate") {
            Json m = {{"type", "candidate"}, {"payload", line.value("candidate", Json())}};
            (void)server_.send(conn_, m.dump());
            return true;
        }
        if (type == "answer") {
            {
                std::lock_guard lock(answerMutex_);
                lastAnswer_ = line.value("sdp", "");
            }
            if (options_.holdAnswer) return false;
            (void)answer(options_.answerType, line.value("sdp", ""));
            return true;
        }
        return false;
    }

    RelayServer& server_;
    const int conn_;
    const Options options_;
    std::mutex answerMutex_;  // guards lastAnswer_
    std::string lastAnswer_;
    std::unique_ptr<PeerProcess> peer_;  // last: its reader thread ends first
    std::string startError_;
};

// Routes the agent's messages to the current viewer of their connection.
class Router {
  public:
    explicit Router(RelayServer& server) : server_(server) {
        server_.onEvent([this](const Json& e) { route(e); });
    }
    ~Router() { server_.onEvent({}); }
    // Messages from now on go to `v` (nullptr: nowhere).
    void attach(Viewer* v) {
        std::lock_guard lock(mu_);
        viewer_ = v;
    }

    // Attaches `v` until the returned guard goes (declare it after `v`).
    struct Attached {
        Router& router;
        ~Attached() { router.attach(nullptr); }
    };
    [[nodiscard]] Attached attachWhileAlive(Viewer& v) {
        attach(&v);
        return Attached{*this};
    }

  private:
    void route(const Json& e) {
        if (!e.contains("recv")) return;
        Json msg = Json::parse(e["recv"].get<std::string>(), nullptr, false);
        if (!msg.is_object()) return;
        std::lock_guard lock(mu_);
        if (viewer_ && e.value("conn", -1) == viewer_->conn()) viewer_->fromAgent(msg);
    }

    RelayServer& server_;
    std::mutex mu_;  // guards viewer_, held while routing to it
    Viewer* viewer_ = nullptr;
};

}  // namespace qr::sessiontest
