// The network side of the server: one TCP listener whose connections speak
// HTTP (the routes) or, on /ws, WebSocket (the hub); TLS on all of them
// when a TLS context is given.
//
// Threads: everything runs on the io_context's one thread, which also calls
// the hub and the routes, so neither needs a lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/hub.h"
#include "server/routes.h"

namespace qr::server {

struct ListenerOptions {
    // Connections one client address may hold at once; more are closed as
    // soon as they are accepted.
    int maxConnsPerAddress = 256;
    // How long accepting pauses when the process is out of descriptors.
    std::chrono::milliseconds acceptPause{100};
};

class Listener {
  public:
    // `tls` null: plain HTTP and WebSocket.
    Listener(boost::asio::io_context& ioc, Hub& hub, const Routes& routes,
             boost::asio::ssl::context* tls, const ListenerOptions& options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; the actual address (port 0 picks one).
    Result<boost::asio::ip::tcp::endpoint> listen(const boost::asio::ip::tcp::endpoint& at);
    // Starts accepting; returns at once.
    void start();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qr::server
