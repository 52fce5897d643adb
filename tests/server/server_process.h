// The signaling server program as a child process, and clients for it: the
// agent's own WebSocket client with a reader thread, and a small HTTP GET
// that can send an Authorization header.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket.h"
#include "signal/msg.h"
#include "support/child.h"
#include "support/watched.h"

namespace qr::server::test {

using testsupport::Child;
using testsupport::Output;

inline const std::string kServerProgram = std::string(QR_BINARY_DIR) + "/bin/quorvale-signal";
inline const std::string kAgentProgram = std::string(QR_BINARY_DIR) + "/bin/quorvale-remote";

class ServerProcess {
  public:
    // Starts the program with -listen 127.0.0.1:0 (unless args name -listen)
    // and waits for its "listening" line.
    // `wrapper` goes before the program (a command that execs it, such as
    // prlimit with its options).
    // `env`: variables set (or, nullopt, removed) for it.
    explicit ServerProcess(std::vector<std::string> args = {},
                           std::vector<std::string> wrapper = {},
                           std::map<std::string, std::optional<std::string>> env = {});
    uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    // The log read so far; waitLog reads on until a text appears in it.
    std::string log() const { return child_->text(Output::Err); }
    bool waitLog(const std::string& needle) {
        return child_->waitForText(Output::Err, needle, std::chrono::seconds(15));
    }
    Child& child() { return *child_; }

  private:
    std::unique_ptr<Child> child_;
    uint16_t port_ = 0;
};

// One WebSocket connection; every message read is kept in order.
class Client {
  public:
    explicit Client(const std::string& url, const net::WebSocketOptions& options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& json);
    // The next message of this type, skipping (and forgetting) others;
    // nullopt after the timeout or when the connection ends first.
    std::optional<signal::Msg> next(const std::string& type,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The oldest message not yet taken, whatever its type; nullopt after the
    // timeout or when the connection ends first.
    std::optional<signal::Msg> nextAny(std::chrono::milliseconds timeout);
    // Whether the connection has ended (waiting at most `timeout`).
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void close();

  private:
    struct Inbox {
        std::deque<std::string> messages;
        bool ended = false;
    };
    std::shared_ptr<net::WebSocket> ws_;
    testsupport::Watched<Inbox> inbox_;
    std::thread reader_;
};

struct HttpReply {
    int status = 0;
    std::string contentType;
    std::string body;
};
// `from`: the local address to connect from (another loopback address
// stands for another client).
HttpReply httpGet(uint16_t port, const std::string& target, const std::string& authorization = {},
                  const std::string& from = {});

}  // namespace qr::server::test
