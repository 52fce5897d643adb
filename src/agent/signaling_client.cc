#include "agent/signaling_client.h"

#include <exception>

namespace qr::agent {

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

std::shared_ptr<net::WebSocket> SignalingClient::connection() const {
    std::lock_guard lock(connMutex_);
    return conn_;
}

}  // namespace qr::agent
