// The agent's end of the signaling connection: dials, holds the current
// WebSocket, and writes messages to it one at a time.
//
// Locking: `connMutex_` guards `conn_` and is held only to read or replace
// the pointer; `writeMutex_` is held by send() for the whole write of one
// message (which may block up to the WebSocket's write deadline), so
// messages never interleave. Neither is held while the other is taken, and
// nothing outside this class waits on either. Posted messages wait in
// `queue_` (guarded by `queueMutex_`) for the writer task "qr-signal-wr",
// which runs while the queue is not empty and is joined when the client goes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task_set.h"
#include "net/websocket.h"
#include "session/host.h"
#include "signal/msg.h"

namespace qr::agent {

// Opens the signaling connection; the real one is net::dialWebSocket.
using Dialer = std::function<Result<std::shared_ptr<net::WebSocket>>(const std::string& url)>;

class SignalingClient final : public session::SignalSender {
  public:
    explicit SignalingClient(Dialer dial = {}) : dial_(std::move(dial)) {}
    // Drops what is still queued and joins the writer task (which ends
    // within one write's deadline).
    ~SignalingClient() override;
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Dials `url` on the caller's thread; on success the new connection
    // becomes the current one. On failure nothing changes.
    Result<std::shared_ptr<net::WebSocket>> connect(const std::string& url);

    // Writes one message on the current connection: "no ws connection"
    // before the first connection, else the write's error. The connection
    // stays current after it ends, so a late send gets its closed
    // connection's error. Safe from any thread.
    Error send(const signal::Msg& m) override;
    // Queues `m` for the writer task and returns at once; posted messages
    // are written in order, each with send(), and their results dropped.
    void post(signal::Msg m) override;

    // The current connection, or none before the first.
    std::shared_ptr<net::WebSocket> connection() const;

  private:
    const Dialer dial_;
    mutable std::mutex connMutex_;  // guards conn_
    std::shared_ptr<net::WebSocket> conn_;
    std::mutex writeMutex_;  // one message on the wire at a time
    std::mutex queueMutex_;  // guards queue_ and writing_
    std::deque<signal::Msg> queue_;
    bool writing_ = false;  // a writer task is draining queue_
    TaskSet writer_;        // last: joined before the rest goes
};

}  // namespace qr::agent
