#include "server_process.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <stdexcept>

namespace qr::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ServerProcess::ServerProcess(std::vector<std::string> args, std::vector<std::string> wrapper,
                             std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(kServerProgram);
    bool hasListen = false;
    for (const auto& a : args) hasListen = hasListen || a.rfind("-listen", 0) == 0;
    if (!hasListen) {
        argv.emplace_back("-listen");
        argv.emplace_back("127.0.0.1:0");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options o;
    o.err = testsupport::Stream::Pipe;
    o.searchPath = argv.front() != kServerProgram;
    o.env = std::move(env);
    child_ = std::make_unique<Child>(argv, o);
    if (!child_->started()) throw std::runtime_error("start server: " + child_->startError());
    if (!child_->waitForText(Output::Err, "event=listening", std::chrono::seconds(20)))
        throw std::runtime_error("server did not start: " + child_->text(Output::Err));
    std::smatch m;
    const std::string& err = child_->text(Output::Err);
    if (!std::regex_search(err, m, std::regex(R"(event=listening addr=\S+:(\d+))")))
        throw std::runtime_error("no port in: " + err);
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
}

Client::Client(const std::string& url, const net::WebSocketOptions& options) {
    auto c = net::dialWebSocket(url, options);
    if (!c) throw std::runtime_error("dial " + url + ": " + c.error().text());
    ws_ = *c;
    reader_ = std::thread([this] {
        for (;;) {
            auto m = ws_->read();
            inbox_.update([&](Inbox& in) {
                if (m) {
                    in.messages.push_back(*m);
                } else {
                    in.ended = true;
                }
            });
            if (!m) return;
        }
    });
}

Client::~Client() {
    close();
    reader_.join();
}

void Client::close() { ws_->close(); }

void Client::send(const std::string& json) {
    if (auto err = ws_->writeText(json)) throw std::runtime_error("send: " + err.text());
}

std::optional<signal::Msg> Client::next(const std::string& type,
                                        std::chrono::milliseconds timeout) {
    std::optional<signal::Msg> found;
    inbox_.waitFor(
        [&](const Inbox& in) {
            for (const auto& text : in.messages) {
                auto m = signal::decodeMsg(text);
                if (m && m->Type == type) return true;
            }
            return in.ended;
        },
        timeout);
    inbox_.update([&](Inbox& in) {
        while (!in.messages.empty()) {
            auto m = signal::decodeMsg(in.messages.front());
            in.messages.pop_front();
            if (m && m->Type == type) {
                found = *m;
                return;
            }
        }
    });
    return found;
}

std::optional<signal::Msg> Client::nextAny(std::chrono::milliseconds timeout) {
    std::optional<signal::Msg> found;
    inbox_.waitFor([](const Inbox& in) { return !in.messages.empty() || in.ended; }, timeout);
    inbox_.update([&](Inbox& in) {
        while (!found && !in.messages.empty()) {
            auto m = signal::decodeMsg(in.messages.front());
            in.messages.pop_front();
            if (m) found = *m;
        }
    });
    return found;
}

bool Client::ended(std::chrono::milliseconds timeout) {
    return inbox_.waitFor([](const Inbox& in) { return in.ended; }, timeout);
}

HttpReply httpGet(uint16_t port, const std::string& target, const std::string& authorization,
                  const std::string& from) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(15));
    if (!from.empty()) {
        stream.socket().open(asio::ip::tcp::v4());
        stream.socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    }
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    if (auto it = res.find(http::field::content_type); it != res.end())
        out.contentType = std::string(it->value());
    out.body = res.body();
    return out;
}

}  // namespace qr::server::test
