// A WebSocket client connection (RFC 6455) for "ws" and "wss" addresses.
//
// Dialing resolves the host, connects (through an HTTP proxy with CONNECT when
// proxyFor names one, for "ws" and "wss" alike), runs TLS for "wss" with the
// certificate chain and the host name verified (an IP address is checked
// against the certificate's IP entries and sent without SNI), and performs the
// opening handshake: no request headers beyond the protocol's own, no
// subprotocol, no compression. One deadline covers all of these steps. After
// the handshake there is no idle time-out and no ping of our own; pings from
// the server are answered while a read is pending.
//
// Writes have a deadline: a peer that stops reading fills the socket buffer,
// and a write still pending after `writeTimeout` (our message, the automatic
// pong of a read, or the close frame) ends the connection with
//   "websocket: write timed out after 10000 ms"
// which every later read and write then returns. A message larger than
// `readLimit` is refused: the server gets close 1009 and the read fails with
//   "websocket: read limit exceeded (1048576 bytes)".
//
// Threads: each connection owns one I/O thread that performs every operation
// on the socket, so the automatic pong of a read never races a write. The
// blocking calls below hand their work to that thread and wait for it; they
// may be called from any thread. No exception leaves any call.
//
// Lifetime: the connection is held by shared_ptr; whoever keeps a reference
// after the session has ended (a late writer) gets the closed connection's
// error, never a dangling pointer. The I/O thread is joined when the last
// reference goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy.h"

namespace qr::net {

struct WebSocketOptions {
    // Bound on resolve + connect + proxy CONNECT + TLS + opening handshake.
    std::chrono::milliseconds handshakeTimeout{45000};
    // Bound on each write once connected (see above).
    std::chrono::milliseconds writeTimeout{10000};
    // How long close() waits for the server to answer our close frame.
    std::chrono::milliseconds closeWait{100};
    // The largest message read() accepts.
    size_t readLimit = 1 << 20;
    // A PEM file of CA certificates trusted besides the system's (tests).
    std::string caFile;
    // Where proxy variables are read from.
    Env env = processEnv();
};

class WebSocket {
  public:
    class Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Blocks until one whole message (text or binary) has arrived and returns
    // its payload. Once the connection has ended, returns the error that ended
    // it, every time:
    //   "websocket: close 1000 (normal)"            the server sent a close frame
    //   "websocket: close 4001: some reason"        (unknown code, with reason)
    //   "websocket: close 1006 (abnormal closure): unexpected EOF"
    //                                               the TCP stream ended
    //   "websocket: use of closed connection"       close() was called here
    //   "websocket: write timed out after 10000 ms" a write stalled (above)
    //   "websocket: read limit exceeded (1048576 bytes)"
    //   or the transport's text ("Connection reset by peer", ...).
    // One reader at a time: a second concurrent read() fails at once.
    Result<std::string> read();

    // Sends one text message and blocks until it has been written to the
    // socket (or has failed). Concurrent writers are queued, never interleaved.
    // After the connection has ended, returns the error that ended it.
    Error writeText(std::string_view text);

    // Sends a close frame (code 1000), waits briefly for the server's answer
    // (at most `closeWait`) and closes the socket; a pending read() returns.
    // Idempotent, from any thread; returns once the socket is closed.
    void close();

  private:
    std::unique_ptr<Impl> impl_;
};

// Dials `url` ("ws://host[:port]/path?query" or "wss://..."). Errors name the
// step that failed, e.g. "connect 127.0.0.1:9: Connection refused",
// "proxy CONNECT 127.0.0.1:3128: 403 Forbidden", "TLS handshake: certificate
// verify failed: hostname mismatch", "websocket handshake: bad status 404 Not
// Found", "timed out after 45000 ms during TLS handshake".
Result<std::shared_ptr<WebSocket>> dialWebSocket(std::string_view url,
                                                 const WebSocketOptions& options = {});

}  // namespace qr::net
