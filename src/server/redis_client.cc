#include "server/redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace qr::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

RedisReply convert(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::String;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::Status;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = RedisReply::Type::Error;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::Array;
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

// The hiredis event hooks over the connection's descriptor. hiredis owns the
// descriptor: it is released, not closed, when hiredis cleans up.
struct RedisClient::Watch : std::enable_shared_from_this<Watch> {
    Watch(asio::io_context& ioc, redisAsyncContext* c) : sd(ioc, c->c.fd), ac(c) {}
    asio::posix::stream_descriptor sd;
    redisAsyncContext* ac;  // null once hiredis cleaned up
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;

    void armRead() {
        if (reading || !ac || !wantRead) return;
        reading = true;
        sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                          self->reading = false;
                          if (ec || !self->ac || !self->wantRead) return;
                          redisAsyncHandleRead(self->ac);
                          self->armRead();
                      });
    }
    void armWrite() {
        if (writing || !ac || !wantWrite) return;
        writing = true;
        sd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                          self->writing = false;
                          if (ec || !self->ac || !self->wantWrite) return;
                          redisAsyncHandleWrite(self->ac);
                          self->armWrite();
                      });
    }

    static Watch* of(void* p) { return static_cast<Watch*>(p); }
    static void addRead(void* p) {
        of(p)->wantRead = true;
        of(p)->armRead();
    }
    static void delRead(void* p) { of(p)->wantRead = false; }
    static void addWrite(void* p) {
        of(p)->wantWrite = true;
        of(p)->armWrite();
    }
    static void delWrite(void* p) { of(p)->wantWrite = false; }
    static void cleanup(void* p) {
        Watch* w = of(p);
        w->ac = nullptr;
        w->wantRead = w->wantWrite = false;
        boost::system::error_code ec;
        w->sd.cancel(ec);
        w->sd.release();
    }
};

struct RedisClient::Pending {
    RedisClient* client;
    Callback cb;
};

RedisClient::RedisClient(asio::io_context& ioc, RedisTarget target,
                         std::chrono::milliseconds stallTimeout)
    : ioc_(ioc),
      target_(std::move(target)),
      stallTimeout_(stallTimeout),
      retry_(ioc),
      watchdog_(ioc) {}

RedisClient::~RedisClient() {
    closing_ = true;
    try {
        retry_.cancel();
        watchdog_.cancel();
    } catch (const std::exception&) {
        // Their handlers check alive_ anyway.
    }
    if (ac_) redisAsyncFree(ac_);
    ac_ = nullptr;
}

void RedisClient::start(std::function<void()> up, std::function<void(const std::string&)> down) {
    up_ = std::move(up);
    down_ = std::move(down);
    connect();
    watchdog();
}

void RedisClient::connect() {
    lastProgress_ = Clock::now();
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ioc_);
    resolver->async_resolve(target_.host, target_.port, asio::ip::tcp::resolver::numeric_service,
                            [this, resolver, alive = std::weak_ptr<char>(alive_)](
                                const boost::system::error_code& ec,
                                const asio::ip::tcp::resolver::results_type& results) {
                                if (alive.expired() || closing_) return;
                                if (ec || results.empty())
                                    return lost("resolve " + target_.host + ": " + ec.message());
                                connectTo(results.begin()->endpoint().address().to_string());
                            });
}

void RedisClient::connectTo(const std::string& ip) {
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), std::stoi(target_.port));
    if (!ac) return lost("out of memory");
    if (ac->err) {
        std::string why = ac->errstr;
        redisAsyncFree(ac);
        return lost(why);
    }
    ac->data = this;
    watch_ = std::make_shared<Watch>(ioc_, ac);
    ac->ev.data = watch_.get();
    ac->ev.addRead = Watch::addRead;
    ac->ev.delRead = Watch::delRead;
    ac->ev.addWrite = Watch::addWrite;
    ac->ev.delWrite = Watch::delWrite;
    ac->ev.cleanup = Watch::cleanup;
    ac_ = ac;
    lastProgress_ = Clock::now();
    outstanding_ = 1;  // the connection itself, until it is made
    redisAsyncSetConnectCallback(ac, &RedisClient::onConnect);
    redisAsyncSetDisconnectCallback(ac, &RedisClient::onDisconnect);
}

void RedisClient::onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisClient*>(ac->data);
    if (self->closing_ || self->ac_ != ac) return;
    if (status != REDIS_OK) {
        // hiredis frees the context after this callback.
        self->ac_ = nullptr;
        self->lost(ac->errstr);
        return;
    }
    self->outstanding_ = 0;
    self->handshake();
}

void RedisClient::onDisconnect(const redisAsyncContext* ac, int /*status*/) {
    auto* self = static_cast<RedisClient*>(ac->data);
    if (self->closing_ || self->ac_ != ac) return;
    self->ac_ = nullptr;
    self->lost(ac->err ? ac->errstr : "connection closed");
}

void RedisClient::handshake() {
    auto fail = [this](const Result<RedisReply>& r) {
        if (!r && ac_) {
            // Not from inside hiredis's callback: the context is freed there.
            asio::post(ioc_, [this, alive = std::weak_ptr<char>(alive_), why = r.error().text()] {
                if (alive.expired() || closing_ || !ac_) return;
                redisAsyncContext* ac = ac_;
                ac_ = nullptr;  // its disconnect callback is ours to run
                redisAsyncFree(ac);
                lost(why);
            });
        }
        return !r;
    };
    if (!target_.password.empty())
        send({"AUTH", target_.password},
             new Pending{this, [fail](const Result<RedisReply>& r) { fail(r); }});
    if (target_.db != 0)
        send({"SELECT", std::to_string(target_.db)},
             new Pending{this, [fail](const Result<RedisReply>& r) { fail(r); }});
    send({"PING"}, new Pending{this, [this, fail](const Result<RedisReply>& r) {
                                   if (fail(r)) return;
                                   ready_ = true;
                                   reported_ = false;
                                   backoff_ = std::chrono::milliseconds(100);
                                   if (up_) up_();
                               }});
}

void RedisClient::lost(const std::string& why) {
    ready_ = false;
    outstanding_ = 0;
    // Once per outage, whether it began with a drop or with failed attempts.
    if (!reported_) {
        reported_ = true;
        if (down_) down_(why);
    }
    retryLater();
}

void RedisClient::retryLater() {
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(2000));
    retry_.async_wait(
        [this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec) {
            if (ec || alive.expired() || closing_) return;
            connect();
        });
}

void RedisClient::watchdog() {
    watchdog_.expires_after(stallTimeout_ / 2);
    watchdog_.async_wait(
        [this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec) {
            if (ec || alive.expired() || closing_) return;
            if (ac_ && outstanding_ > 0 && Clock::now() - lastProgress_ > stallTimeout_) {
                // A server that stopped answering: drop the connection and start over.
                redisAsyncContext* ac = ac_;
                ac_ = nullptr;  // its disconnect callback is ours to run
                redisAsyncFree(ac);
                lost("no reply");
            }
            watchdog();
        });
}

bool RedisClient::send(const std::vector<std::string>& args, Pending* p) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    if (!ac_ || redisAsyncCommandArgv(ac_, &RedisClient::onReply, p, static_cast<int>(argv.size()),
                                      argv.data(), lens.data()) != REDIS_OK) {
        Callback cb = std::move(p->cb);
        delete p;
        asio::post(ioc_, [cb = std::move(cb), alive = std::weak_ptr<char>(alive_)] {
            if (!alive.expired()) cb(Error("redis: not connected"));
        });
        return false;
    }
    if (outstanding_++ == 0) lastProgress_ = Clock::now();
    return true;
}

void RedisClient::command(const std::vector<std::string>& args, Callback cb) {
    if (!ready_) {
        asio::post(ioc_, [cb = std::move(cb), alive = std::weak_ptr<char>(alive_)] {
            if (!alive.expired()) cb(Error("redis: not connected"));
        });
        return;
    }
    send(args, new Pending{this, std::move(cb)});
}

void RedisClient::onReply(redisAsyncContext* /*ac*/, void* reply, void* privdata) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
    RedisClient* self = p->client;
    if (self->closing_) return;
    if (self->outstanding_ > 0) --self->outstanding_;
    self->lastProgress_ = Clock::now();
    if (!reply) {
        // The connection is going; the completion runs outside hiredis.
        asio::post(self->ioc_, [cb = std::move(p->cb), alive = std::weak_ptr<char>(self->alive_)] {
            if (!alive.expired()) cb(Error("redis: connection lost"));
        });
        return;
    }
    RedisReply r = convert(static_cast<redisReply*>(reply));
    if (r.type == RedisReply::Type::Error) return p->cb(Error("redis: " + r.str));
    p->cb(std::move(r));
}

void RedisClient::subscribe(const std::string& channel,
                            std::function<void(std::string)> onMessage) {
    onMessage_ = std::move(onMessage);
    if (!ac_) return;
    const char* argv[] = {"SUBSCRIBE", channel.c_str()};
    size_t lens[] = {9, channel.size()};
    redisAsyncCommandArgv(ac_, &RedisClient::onPush, nullptr, 2, argv, lens);
}

void RedisClient::onPush(redisAsyncContext* ac, void* reply, void* /*privdata*/) {
    auto* self = static_cast<RedisClient*>(ac->data);
    if (!reply || self->closing_) return;
    auto* r = static_cast<redisReply*>(reply);
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    const redisReply* payload = r->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message")
        return;
    if (payload->type != REDIS_REPLY_STRING || !self->onMessage_) return;
    self->onMessage_(std::string(payload->str, payload->len));
}

}  // namespace qr::server
