#include "server/listener.h"

#include <fcntl.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <set>

#include "server/conn_limit.h"
#include "server/slog.h"

namespace qr::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Ticket = std::shared_ptr<ConnLimit::Ticket>;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr size_t kMaxMessage = size_t{64} * 1024;
// A connection that lets this many messages pile up unread is dropped.
constexpr size_t kMaxQueued = 512;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

void shutdownStream(PlainStream& s) {
    error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
}
void shutdownStream(TlsStream& s) {
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
    s.async_shutdown([](error_code) {});
}

template <class Stream>
class WsSession final : public Conn, public std::enable_shared_from_this<WsSession<Stream>> {
  public:
    WsSession(Stream&& stream, Hub& hub, std::string address, Ticket ticket)
        : ws_(std::move(stream)),
          hub_(hub),
          address_(std::move(address)),
          ticket_(std::move(ticket)) {}

    void run(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        // A ping goes out after half of this without traffic; a peer that
        // answers nothing within the rest is dropped.
        t.idle_timeout = std::chrono::seconds(60);
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.read_message_max(kMaxMessage);
        ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            self->id_ = self->hub_.attach(self, self->address_);
            self->doRead();
        });
    }

    void send(const signal::Msg& m) override {
        if (finished_ || closeRequested_) return;
        if (queue_.size() >= kMaxQueued) {
            slog::event("dropped", {{"conn", std::to_string(id_)}, {"why", "send queue full"}});
            beast::get_lowest_layer(ws_).cancel();
            return;
        }
        queue_.push_back(signal::encodeMsg(m));
        if (!writing_) doWrite();
    }

    void close() override {
        if (closeRequested_) return;
        closeRequested_ = true;
        if (!writing_) doClose();
    }

  private:
    void doRead() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, size_t) {
            if (ec) return self->finish();
            if (self->ws_.got_text()) {
                std::string text = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                self->hub_.onMessage(self->id_, text);
            } else {
                self->buffer_.consume(self->buffer_.size());
            }
            self->doRead();
        });
    }

    void doWrite() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = this->shared_from_this()](error_code ec, size_t) {
                            self->writing_ = false;
                            if (ec) return self->finish();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) return self->doWrite();
                            if (self->closeRequested_) self->doClose();
                        });
    }

    void doClose() {
        if (closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](error_code) { self->finish(); });
    }

    // Once, whichever operation notices the end first.
    void finish() {
        if (finished_) return;
        finished_ = true;
        queue_.clear();
        if (id_) hub_.onClose(id_);
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    websocket::stream<Stream> ws_;
    Hub& hub_;
    std::string address_;
    Ticket ticket_;
    ConnId id_ = 0;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Stream&& stream, Hub& hub, const Routes& routes, std::string address, Ticket ticket)
        : stream_(std::move(stream)),
          hub_(hub),
          routes_(routes),
          address_(std::move(address)),
          ticket_(std::move(ticket)) {}

    void run() { doRead(); }

  private:
    void doRead() {
        parser_.emplace();
        parser_->header_limit(std::uint32_t{16} * 1024);
        parser_->body_limit(std::uint64_t{16} * 1024);
        beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->done();
                             self->onRequest(self->parser_->release());
                         });
    }

    void onRequest(http::request<http::string_body> req) {
        if (websocket::is_upgrade(req)) {
            std::string_view target(req.target().data(), req.target().size());
            if (target.substr(0, target.find('?')) == "/ws") {
                std::make_shared<WsSession<Stream>>(std::move(stream_), hub_, address_,
                                                    std::move(ticket_))
                    ->run(std::move(req));
                return;
            }
        }
        HttpRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        if (auto it = req.find(http::field::authorization); it != req.end())
            in.authorization = std::string(it->value());
        unsigned version = req.version();
        bool keepAlive = req.keep_alive();
        bool head = req.method() == http::verb::head;
        routes_.handle(
            in, [self = this->shared_from_this(), version, keepAlive, head](HttpResponse out) {
                self->respond(std::move(out), version, keepAlive, head);
            });
    }

    void respond(HttpResponse out, unsigned version, bool keepAlive, bool head) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(out.status), version);
        res->set(http::field::server, "quorvale-signal");
        res->set("X-Content-Type-Options", "nosniff");
        if (!out.contentType.empty()) res->set(http::field::content_type, out.contentType);
        for (const auto& [name, value] : out.headers) res->set(name, value);
        res->keep_alive(keepAlive);
        if (head) {
            res->content_length(out.body.size());
        } else {
            res->body() = std::move(out.body);
            res->prepare_payload();
        }
        http::async_write(stream_, *res,
                          [self = this->shared_from_this(), res](error_code ec, size_t) {
                              if (ec || !res->keep_alive()) return self->done();
                              self->doRead();
                          });
    }

    void done() { shutdownStream(stream_); }

    Stream stream_;
    Hub& hub_;
    const Routes& routes_;
    std::string address_;
    Ticket ticket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    State(asio::io_context& ioc, Hub& h, const Routes& r, asio::ssl::context* t,
          const ListenerOptions& o)
        : acceptor(ioc),
          pause(ioc),
          hub(h),
          routes(r),
          tls(t),
          options(o),
          limit(std::make_shared<ConnLimit>(o.maxConnsPerAddress)) {}

    void accept() {
        acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
            if (ec == asio::error::operation_aborted) return;
            if (outOfDescriptors(ec)) return self->pauseAccepting(ec);
            if (!ec) self->onAccept(std::move(sock));
            self->accept();
        });
    }

    static bool outOfDescriptors(const error_code& ec) {
        return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
               ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    }

    // The connection stays in the backlog and the listener stays readable:
    // accepting again at once would spin. A connection that ends frees a
    // descriptor for the next try.
    void pauseAccepting(const error_code& ec) {
        if (!paused) {
            paused = true;
            slog::event("accept-paused", {{"why", ec.message()}});
        }
        pause.expires_after(options.acceptPause);
        pause.async_wait([self = shared_from_this()](error_code wec) {
            if (!wec && self->acceptor.is_open()) self->accept();
        });
    }

    void onAccept(tcp::socket sock) {
        if (paused) {
            paused = false;
            slog::event("accept-resumed");
        }
        // This process starts no programs, but no descriptor of ours leaks
        // into one that a library might start.
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        error_code ec;
        auto remote = sock.remote_endpoint(ec);
        if (ec) return;
        std::string address = remote.address().to_string();
        Ticket ticket = limit->admit(address);
        if (!ticket) {
            // Logged once per address and episode, not per connection.
            if (refusedLogged.insert(address).second)
                slog::event("conn-refused", {{"addr", address}, {"why", "too many connections"}});
            sock.close(ec);
            return;
        }
        if (limit->count(address) == 1) refusedLogged.erase(address);
        if (!tls) {
            std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(sock)), hub, routes,
                                                       address, std::move(ticket))
                ->run();
            return;
        }
        auto stream = std::make_shared<TlsStream>(std::move(sock), *tls);
        beast::get_lowest_layer(*stream).expires_after(kHttpTimeout);
        stream->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), stream,
                                                                 address, ticket](error_code hec) {
            if (hec) {
                slog::event("tls-failed", {{"addr", address}, {"why", hec.message()}});
                return;
            }
            std::make_shared<HttpSession<TlsStream>>(std::move(*stream), self->hub, self->routes,
                                                     address, ticket)
                ->run();
        });
    }

    tcp::acceptor acceptor;
    asio::steady_timer pause;
    Hub& hub;
    const Routes& routes;
    asio::ssl::context* tls;
    ListenerOptions options;
    std::shared_ptr<ConnLimit> limit;
    std::set<std::string> refusedLogged;
    bool paused = false;
};

Listener::Listener(asio::io_context& ioc, Hub& hub, const Routes& routes, asio::ssl::context* tls,
                   const ListenerOptions& options)
    : state_(std::make_shared<State>(ioc, hub, routes, tls, options)) {}

Listener::~Listener() {
    error_code ec;
    state_->acceptor.close(ec);
}

Result<tcp::endpoint> Listener::listen(const tcp::endpoint& at) {
    error_code ec;
    auto& a = state_->acceptor;
    if (a.open(at.protocol(), ec)) return Error("open socket: " + ec.message());
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    if (a.set_option(asio::socket_base::reuse_address(true), ec))
        return Error("set SO_REUSEADDR: " + ec.message());
    if (a.bind(at, ec)) return Error("bind: " + ec.message());
    if (a.listen(asio::socket_base::max_listen_connections, ec))
        return Error("listen: " + ec.message());
    auto local = a.local_endpoint(ec);
    if (ec) return Error("local address: " + ec.message());
    return local;
}

void Listener::start() { state_->accept(); }

}  // namespace qr::server
