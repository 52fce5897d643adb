// The scripted signaling server (signal_server.py) as a test fixture.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "support/child.h"

namespace qrtest {

using qr::testsupport::Child;
using qr::testsupport::Output;

// The child's stdout and stderr both on pipes, as these tests read them.
inline Child::Options outAndErr(std::map<std::string, std::optional<std::string>> env = {}) {
    Child::Options o;
    o.err = qr::testsupport::Stream::Pipe;
    o.env = std::move(env);
    return o;
}

class SignalServer {
  public:
    explicit SignalServer(const nlohmann::json& script)
        : child_({"/usr/bin/python3", std::string(QR_SOURCE_DIR) + "/tests/agent/signal_server.py",
                  script.dump()},
                 outAndErr()) {
        child_.waitForText(Output::Out, "\"port\"", std::chrono::seconds(20));
        auto ev = events();
        if (!ev.empty() && ev[0].contains("port")) port_ = ev[0]["port"].get<int>();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(child_.text(Output::Out));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Messages received on connection `conn`.
    std::vector<std::string> received(int conn) const {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.contains("recv") && e["conn"] == conn)
                out.push_back(e["recv"].get<std::string>());
        return out;
    }
    bool waitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return child_.waitFor(
            Output::Out,
            [&](const std::string&) {
                for (auto& e : events())
                    if (pred(e)) return true;
                return false;
            },
            limit);
    }
    bool waitRecv(int conn, size_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return waitEvent([&](const nlohmann::json&) { return received(conn).size() >= n; }, limit);
    }
    const std::string& log() const { return child_.text(Output::Err); }

  private:
    Child child_;
    int port_ = 0;
};

}  // namespace qrtest
