#include "agent/signaling_client.h"

#include <exception>

namespace qr::agent {

SignalingClient::~SignalingClient() {
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    writer_.waitAll();
}

Result<std::shared_ptr<net::WebSocket>> SignalingClient::connect(const std::string& url) {
    auto conn = dial_ ? dial_(url) : net::dialWebSocket(url);
    if (!conn) return conn.error();
    std::lock_guard lock(connMutex_);
    conn_ = *conn;
    return conn_;
}

Error SignalingClient::send(const signal::Msg& m) {
    try {
        std::shared_ptr<net::WebSocket> conn = connection();
        if (!conn) return Error("no ws connection");
        const std::string text = signal::encodeMsg(m);
        std::lock_guard lock(writeMutex_);
        return conn->writeText(text);
    } catch (const std::exception& e) {
        return Error(std::string("send: ") + e.what());
    }
}

void SignalingClient::post(signal::Msg m) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(m));
        if (writing_) return;
        writing_ = true;
    }
    const bool started = writer_.start("qr-signal-wr", [this] {
        for (;;) {
            signal::Msg next;
            {
                std::lock_guard lock(queueMutex_);
                if (queue_.empty()) {
                    writing_ = false;
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            (void)send(next);
        }
    });
    if (!started) {
        // No thread: the messages are dropped, as a failed send would be.
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        writing_ = false;
    }
}

std::shared_ptr<net::WebSocket> SignalingClient::connection() const {
    std::lock_guard lock(connMutex_);
    return conn_;
}

}  // namespace qr::agent
