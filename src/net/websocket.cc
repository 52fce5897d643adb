#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "base/thread_name.h"
#include "net/url.h"

namespace qr::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// The interface the handle forwards to; one implementation per transport.
class WebSocket::Impl {
  public:
    virtual ~Impl() = default;
    virtual Result<std::string> read() = 0;
    virtual Error writeText(std::string_view text) = 0;
    virtual void close() = 0;
};

namespace {

std::string closeCodeName(uint16_t code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension";
        case 1011:
            return "internal server error";
        case 1012:
            return "service restart";
        case 1013:
            return "try again later";
        case 1015:
            return "TLS handshake";
        default:
            return {};
    }
}

// "websocket: close 1000 (normal)" / "websocket: close 4001: reason".
Error closeError(const websocket::close_reason& cr) {
    // A close frame without a body carries no code; RFC 6455 calls that 1005.
    uint16_t code = cr.code == websocket::close_code::none ? 1005 : cr.code;
    std::string text = "websocket: close " + std::to_string(code);
    std::string name = closeCodeName(code);
    if (!name.empty()) text += " (" + name + ")";
    if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
    return Error(text);
}

Error transportError(const error_code& ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == ssl::error::stream_truncated)
        return Error("websocket: close 1006 (abnormal closure): unexpected EOF");
    return Error(ec.message());
}

// The same for the steps of dialing, where no WebSocket close is involved.
Error dialTransportError(const error_code& ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == ssl::error::stream_truncated)
        return Error("unexpected EOF");
    return Error(ec.message());
}

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A TCP socket whose writes have a deadline once armed. Every byte that goes
// out passes here, whoever writes it: our messages, the pongs and close frames
// that Beast sends by itself, TLS records. A peer that stops reading therefore
// cannot hold any of them, and with them the read that waits for a pong to go
// out, for longer than the limit.
class TimedSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit TimedSocket(asio::io_context& ioc) : sock_(ioc), timer_(ioc) {}

    executor_type get_executor() noexcept { return sock_.get_executor(); }
    tcp::socket& next_layer() { return sock_; }
    lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

    // From now on a write pending for longer than `limit` calls `onStall`.
    void arm(std::chrono::milliseconds limit, std::function<void()> onStall) {
        limit_ = limit;
        onStall_ = std::move(onStall);
        if (pending_ > 0) startTimer();
    }
    void disarm() {
        onStall_ = nullptr;
        timer_.cancel();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return sock_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                if (pending_++ == 0) startTimer();
                sock_.async_write_some(
                    b, [this, h = std::move(handler)](error_code ec, size_t n) mutable {
                        if (--pending_ == 0) timer_.cancel();
                        std::move(h)(ec, n);
                    });
            },
            token, buffers);
    }

  private:
    void startTimer() {
        if (!onStall_) return;
        timer_.expires_after(limit_);
        timer_.async_wait([this](error_code ec) {
            if (!ec && pending_ > 0 && onStall_) onStall_();
        });
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    int pending_ = 0;
    std::chrono::milliseconds limit_{};
    std::function<void()> onStall_;
};

// The plain transport closes like a TCP socket does.
template <class Handler>
void async_teardown(beast::role_type role, TimedSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// The TLS transport sends its close_notify and then closes, whatever the peer
// does meanwhile. By then the WebSocket closing handshake is over or has been
// given up, so what the peer says (more records, no close_notify) changes
// nothing, and must not hide why the connection ended: a message above the
// read limit, for one, is refused while the rest of it is still arriving.
template <class Handler>
void async_teardown(beast::role_type, ssl::stream<TimedSocket>& s, Handler&& handler) {
    s.async_shutdown(
        [h = std::forward<Handler>(handler)](error_code) mutable { std::move(h)(error_code()); });
}

template <bool Tls>
using Transport = std::conditional_t<Tls, ssl::stream<TimedSocket>, TimedSocket>;

struct PendingWrite {
    std::string data;
    std::promise<Error> done;
};

// One connection. Every member below `ioc_` is touched only on the I/O thread,
// except for the blocking entry points, which post their work to it.
template <bool Tls>
class Conn final : public WebSocket::Impl {
  public:
    Conn(std::unique_ptr<ssl::context> sslCtx, const WebSocketOptions& options)
        : work_(asio::make_work_guard(ioc_)),
          sslCtx_(std::move(sslCtx)),
          resolver_(ioc_),
          ws_(makeStream(ioc_, sslCtx_.get())),
          deadline_(ioc_),
          closeTimer_(ioc_),
          writeTimer_(ioc_),
          writeTimeout_(options.writeTimeout),
          closeWait_(options.closeWait),
          readLimit_(options.readLimit) {
        thread_ = std::thread([this] { runLoop(); });
    }

    ~Conn() override {
        try {
            asio::post(ioc_, [this] {
                abortSocket();
                resolver_.cancel();
                deadline_.cancel();
                closeTimer_.cancel();
                writeTimer_.cancel();
                timed().disarm();
                ioc_.stop();
            });
        } catch (...) {
            ioc_.stop();
        }
        thread_.join();
    }

    Error dial(const Url& url, const std::optional<Proxy>& proxy,
               std::chrono::milliseconds timeout) {
        auto d = std::make_unique<DialState>();
        d->url = url;
        d->proxy = proxy;
        d->timeout = timeout;
        std::future<Error> result = d->done.get_future();
        asio::post(ioc_, [this, d = std::move(d)]() mutable { startDial(std::move(d)); });
        return result.get();
    }

    Result<std::string> read() override {
        std::promise<Result<std::string>> p;
        auto f = p.get_future();
        asio::post(ioc_, [this, p = std::move(p)]() mutable { startRead(std::move(p)); });
        return f.get();
    }

    Error writeText(std::string_view text) override {
        PendingWrite w{std::string(text), {}};
        auto f = w.done.get_future();
        asio::post(ioc_, [this, w = std::move(w)]() mutable { enqueueWrite(std::move(w)); });
        return f.get();
    }

    void close() override {
        std::promise<void> p;
        auto f = p.get_future();
        asio::post(ioc_, [this, p = std::move(p)]() mutable { startClose(std::move(p)); });
        f.get();
    }

  private:
    using Stream = websocket::stream<Transport<Tls>>;

    static Stream makeStream(asio::io_context& ioc, ssl::context* ctx) {
        if constexpr (Tls) {
            return Stream(ioc, *ctx);
        } else {
            (void)ctx;
            return Stream(ioc);
        }
    }

    void runLoop() {
        setThreadName("qr-ws-io");
        for (;;) {
            try {
                ioc_.run();
                return;
            } catch (const std::exception& e) {
                log::printf("warning: websocket I/O thread: {}", e.what());
            } catch (...) {
                log::line("warning: websocket I/O thread: unknown exception");
            }
        }
    }

    tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

    TimedSocket& timed() {
        if constexpr (Tls) {
            return ws_.next_layer().next_layer();
        } else {
            return ws_.next_layer();
        }
    }

    // An error of the open connection; the kernel's time-out on undelivered
    // data is the write deadline too.
    Error streamError(const error_code& ec) const {
        if (ec == asio::error::timed_out) return writeTimedOut();
        return transportError(ec);
    }

    Error writeTimedOut() const {
        return Error("websocket: write timed out after " + std::to_string(writeTimeout_.count()) +
                     " ms");
    }

    void abortSocket() {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // The connection has ended: remember the first reason, stop the socket
    // and fail every write that has not started.
    void fail(Error why) {
        if (!terminal_) terminal_ = std::move(why);
        abortSocket();
        failQueuedWrites();
    }

    void failQueuedWrites() {
        // The write in flight (the front while writing_) completes by itself.
        size_t keep = writing_ ? 1 : 0;
        while (writes_.size() > keep) {
            writes_.back().done.set_value(terminal_);
            writes_.pop_back();
        }
    }

    // ---- dialing -------------------------------------------------------

    struct DialState {
        Url url;
        std::optional<Proxy> proxy;
        std::chrono::milliseconds timeout{};
        std::string phase = "resolve";
        std::promise<Error> done;
        bool finished = false;
        http::request<http::empty_body> connectReq;
        beast::flat_buffer buf;
        std::optional<http::response_parser<http::empty_body>> connectRes;
        websocket::response_type upgradeRes;
    };

    void startDial(std::unique_ptr<DialState> d) {
        dial_ = std::move(d);
        deadline_.expires_after(dial_->timeout);
        deadline_.async_wait([this](error_code ec) {
            if (ec || !dial_ || dial_->finished) return;
            dialFail(Error("timed out after " + std::to_string(dial_->timeout.count()) +
                           " ms during " + dial_->phase));
        });
        const std::string& host = dial_->proxy ? dial_->proxy->host : dial_->url.host;
        uint16_t port = dial_->proxy ? dial_->proxy->port : dial_->url.port;
        resolver_.async_resolve(host, std::to_string(port),
                                [this](error_code ec, tcp::resolver::results_type results) {
                                    onResolved(ec, std::move(results));
                                });
    }

    void dialFail(Error e) {
        if (dial_->finished) return;
        dial_->finished = true;
        deadline_.cancel();
        resolver_.cancel();
        terminal_ = e;
        abortSocket();
        dial_->done.set_value(std::move(e));
    }

    std::string peerName() const {
        return dial_->proxy ? dial_->proxy->hostPort()
                            : dial_->url.hostLiteral() + ":" + std::to_string(dial_->url.port);
    }

    void onResolved(error_code ec, tcp::resolver::results_type results) {
        if (dial_->finished) return;
        if (ec) {
            std::string host = dial_->proxy ? dial_->proxy->host : dial_->url.host;
            return dialFail(Error("resolve " + host + ": " + ec.message()));
        }
        dial_->phase = "connect";
        asio::async_connect(socket(), results,
                            [this](error_code ec, const tcp::endpoint&) { onConnected(ec); });
    }

    void onConnected(error_code ec) {
        if (dial_->finished) return;
        if (ec) return dialFail(Error("connect " + peerName() + ": " + ec.message()));
        error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        // Bytes the kernel has taken but cannot deliver (the peer's window
        // stays shut) are out of the write deadline's sight: a pong written
        // into a half-full send buffer completes at once. The same limit on
        // unacknowledged data makes the kernel end such a connection.
        unsigned int userTimeout = static_cast<unsigned int>(writeTimeout_.count());
        ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout,
                     sizeof userTimeout);
        if (dial_->proxy) return startProxyConnect();
        startTls();
    }

    void startProxyConnect() {
        dial_->phase = "proxy CONNECT";
        std::string target = dial_->url.hostLiteral() + ":" + std::to_string(dial_->url.port);
        auto& req = dial_->connectReq;
        req.method(http::verb::connect);
        req.target(target);
        req.version(11);
        req.set(http::field::host, target);
        if (!dial_->proxy->user.empty())
            req.set(http::field::proxy_authorization,
                    "Basic " + base64(dial_->proxy->user + ":" + dial_->proxy->password));
        http::async_write(socket(), req, [this](error_code ec, size_t) {
            if (dial_->finished) return;
            if (ec) return dialFail(Error("proxy CONNECT " + peerName() + ": " + ec.message()));
            dial_->connectRes.emplace();
            // The answer to CONNECT has no body whatever its headers say.
            dial_->connectRes->skip(true);
            http::async_read(socket(), dial_->buf, *dial_->connectRes,
                             [this](error_code ec, size_t) { onProxyAnswer(ec); });
        });
    }

    void onProxyAnswer(error_code ec) {
        if (dial_->finished) return;
        std::string what = "proxy CONNECT " + peerName() + ": ";
        if (ec) return dialFail(Error(what + dialTransportError(ec).text()));
        const auto& res = dial_->connectRes->get();
        if (res.result_int() < 200 || res.result_int() > 299)
            return dialFail(
                Error(what + std::to_string(res.result_int()) + " " + std::string(res.reason())));
        // Nothing may follow the proxy's answer before we speak; bytes that
        // did could not be handed on to the TLS or WebSocket layer.
        if (dial_->buf.size() != 0)
            return dialFail(Error(what + "unexpected data after the proxy's answer"));
        startTls();
    }

    void startTls() {
        if constexpr (Tls) {
            dial_->phase = "TLS handshake";
            const std::string& host = dial_->url.host;
            SSL* s = ws_.next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(s);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            bool ok;
            if (dial_->url.hostIsIp()) {
                // An address is matched against the IP entries and sent
                // without SNI, which carries names only.
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
            } else {
                ok = SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
                     X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
            }
            if (!ok) return dialFail(Error("TLS handshake: cannot set up host " + host));
            ws_.next_layer().set_verify_mode(ssl::verify_peer);
            ws_.next_layer().async_handshake(ssl::stream_base::client,
                                             [this](error_code ec) { onTls(ec); });
        } else {
            startUpgrade();
        }
    }

    void onTls(error_code ec) {
        if (dial_->finished) return;
        if (ec) {
            if constexpr (Tls) {
                long vr = SSL_get_verify_result(ws_.next_layer().native_handle());
                if (vr != X509_V_OK)
                    return dialFail(
                        Error(std::string("TLS handshake: certificate verify failed: ") +
                              X509_verify_cert_error_string(vr)));
            }
            return dialFail(Error("TLS handshake: " + dialTransportError(ec).text()));
        }
        startUpgrade();
    }

    void startUpgrade() {
        dial_->phase = "websocket handshake";
        // The dial deadline covers the handshake.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.read_message_max(readLimit_);
        ws_.async_handshake(dial_->upgradeRes, dial_->url.authority(), dial_->url.target,
                            [this](error_code ec) { onUpgraded(ec); });
    }

    void onUpgraded(error_code ec) {
        if (dial_->finished) return;
        if (ec) {
            // The response is filled in only when one arrived and was not a 101.
            const auto& res = dial_->upgradeRes;
            if (ec == websocket::error::upgrade_declined && res.result_int() != 101)
                return dialFail(Error("websocket handshake: bad status " +
                                      std::to_string(res.result_int()) + " " +
                                      std::string(res.reason())));
            return dialFail(Error("websocket handshake: " + dialTransportError(ec).text()));
        }
        ws_.text(true);
        // Reads have no time-out. The closing handshake (ours, or the one
        // Beast starts when it refuses a message) is bounded by closeWait,
        // and writes by the write deadline.
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::duration_cast<websocket::stream_base::duration>(closeWait_),
            websocket::stream_base::none(), false});
        dial_->finished = true;
        deadline_.cancel();
        timed().arm(writeTimeout_, [this] { fail(writeTimedOut()); });
        dial_->done.set_value(Error());
        dial_.reset();
    }

    // ---- reading -------------------------------------------------------

    void startRead(std::promise<Result<std::string>> p) {
        if (terminal_) return p.set_value(terminal_);
        if (reading_) return p.set_value(Error("websocket: concurrent read"));
        reading_ = true;
        ws_.async_read(rbuf_, [this, p = std::move(p)](error_code ec, size_t) mutable {
            reading_ = false;
            if (ec) {
                if (ec == websocket::error::closed) {
                    fail(closeError(ws_.reason()));
                } else if (ec == websocket::error::message_too_big) {
                    fail(Error("websocket: read limit exceeded (" + std::to_string(readLimit_) +
                               " bytes)"));
                } else {
                    fail(streamError(ec));
                }
                return p.set_value(terminal_);
            }
            std::string msg = beast::buffers_to_string(rbuf_.data());
            rbuf_.consume(rbuf_.size());
            // One big message must not pin its buffer for the connection's life.
            if (rbuf_.capacity() > size_t{64} * 1024) rbuf_.shrink_to_fit();
            p.set_value(std::move(msg));
        });
    }

    // ---- writing -------------------------------------------------------

    void enqueueWrite(PendingWrite w) {
        if (terminal_) return w.done.set_value(terminal_);
        writes_.push_back(std::move(w));
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (writes_.empty() || terminal_) {
            writing_ = false;
            failQueuedWrites();
            return;
        }
        writing_ = true;
        // The whole message is bounded too, not only each piece of it.
        writeTimer_.expires_after(writeTimeout_);
        writeTimer_.async_wait([this](error_code ec) {
            if (!ec && writing_) fail(writeTimedOut());
        });
        ws_.async_write(asio::buffer(writes_.front().data), [this](error_code ec, size_t) {
            writeTimer_.cancel();
            PendingWrite w = std::move(writes_.front());
            writes_.pop_front();
            writing_ = false;
            if (ec) {
                fail(streamError(ec));
                return w.done.set_value(terminal_);
            }
            w.done.set_value(Error());
            writeNext();
        });
    }

    // ---- closing -------------------------------------------------------

    void startClose(std::promise<void> p) {
        if (closed_) return p.set_value();
        closeWaiters_.push_back(std::move(p));
        if (closing_) return;
        closing_ = true;
        bool polite = !terminal_ && ws_.is_open();
        if (!terminal_) terminal_ = Error("websocket: use of closed connection");
        failQueuedWrites();
        if (!polite) return finishClose();
        closeTimer_.expires_after(closeWait_);
        closeTimer_.async_wait([this](error_code ec) {
            if (!ec) finishClose();
        });
        ws_.async_close(websocket::close_code::normal, [this](error_code) { finishClose(); });
    }

    void finishClose() {
        if (closed_) return;
        closed_ = true;
        closeTimer_.cancel();
        abortSocket();
        for (auto& w : closeWaiters_) w.set_value();
        closeWaiters_.clear();
    }

    // Declared first so that it is destroyed last.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<ssl::context> sslCtx_;
    tcp::resolver resolver_;
    Stream ws_;
    asio::steady_timer deadline_;
    asio::steady_timer closeTimer_;
    asio::steady_timer writeTimer_;
    const std::chrono::milliseconds writeTimeout_;
    const std::chrono::milliseconds closeWait_;
    const size_t readLimit_;
    beast::flat_buffer rbuf_;

    std::unique_ptr<DialState> dial_;
    Error terminal_;  // why the connection ended; empty while it is open
    bool reading_ = false;
    std::deque<PendingWrite> writes_;  // the front is in flight while writing_
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::vector<std::promise<void>> closeWaiters_;

    std::thread thread_;
};

Result<std::unique_ptr<ssl::context>> tlsContext(const std::string& caFile) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_options(
        ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("TLS: system CA certificates: " + ec.message());
    if (!caFile.empty()) {
        ctx->load_verify_file(caFile, ec);
        if (ec) return Error("TLS: load CA file " + caFile + ": " + ec.message());
    }
    return ctx;
}

template <bool Tls>
Result<std::shared_ptr<WebSocket>> dialWith(std::unique_ptr<ssl::context> ctx, const Url& url,
                                            const std::optional<Proxy>& proxy,
                                            const WebSocketOptions& options) {
    auto conn = std::make_unique<Conn<Tls>>(std::move(ctx), options);
    if (Error e = conn->dial(url, proxy, options.handshakeTimeout)) return e;
    return std::make_shared<WebSocket>(std::move(conn));
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Result<std::string> WebSocket::read() {
    try {
        return impl_->read();
    } catch (const std::exception& e) {
        return Error(std::string("websocket read: ") + e.what());
    }
}

Error WebSocket::writeText(std::string_view text) {
    try {
        return impl_->writeText(text);
    } catch (const std::exception& e) {
        return Error(std::string("websocket write: ") + e.what());
    }
}

void WebSocket::close() {
    try {
        impl_->close();
    } catch (const std::exception& e) {
        log::printf("warning: websocket close: {}", e.what());
    }
}

Result<std::shared_ptr<WebSocket>> dialWebSocket(std::string_view url,
                                                 const WebSocketOptions& options) {
    try {
        auto u = parseUrl(url);
        if (!u) return u.error();
        if (u->scheme != "ws" && u->scheme != "wss")
            return Error("websocket: unsupported scheme \"" + u->scheme + "\"");
        auto proxy = proxyFor(url, options.env);
        if (!proxy) return proxy.error();
        if (u->scheme == "ws") return dialWith<false>(nullptr, *u, *proxy, options);
        auto ctx = tlsContext(options.caFile);
        if (!ctx) return ctx.error();
        return dialWith<true>(std::move(*ctx), *u, *proxy, options);
    } catch (const std::exception& e) {
        return Error(std::string("websocket dial: ") + e.what());
    }
}

}  // namespace qr::net
