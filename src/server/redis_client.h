// One connection to a Redis server through hiredis's asynchronous API,
// driven by a Boost.Asio io_context: the socket's readiness is watched with
// posix::stream_descriptor::async_wait, so the I/O thread never blocks on
// Redis. Lost connections are made again with back-off; a command that gets
// no reply for `stallTimeout` counts as a lost connection too.
//
// Threads: everything, callbacks included, runs on the io_context's thread.
// No callback runs after the destructor began.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/redis_url.h"

struct redisAsyncContext;

namespace qr::server {

struct RedisReply {
    enum class Type { Nil, String, Integer, Array, Status, Error };
    Type type = Type::Nil;
    std::string str;  // String, Status, Error
    long long integer = 0;
    std::vector<RedisReply> elements;
};

class RedisClient {
  public:
    using Callback = std::function<void(Result<RedisReply>)>;

    RedisClient(boost::asio::io_context& ioc, RedisTarget target,
                std::chrono::milliseconds stallTimeout = std::chrono::seconds(3));
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Connects; `up` runs once the connection is ready (authenticated, its
    // database selected), `down` once when it is lost or cannot be made,
    // with why (hiredis's or the server's words, which hold no password).
    void start(std::function<void()> up, std::function<void(const std::string&)> down);
    bool ready() const { return ready_; }

    // One command; `cb` gets the reply (an error reply is an Error), or an
    // error when there is no ready connection or it is lost first. Runs
    // later, never inside this call.
    void command(const std::vector<std::string>& args, Callback cb);
    // Subscribes the connection to `channel`; `onMessage` gets each message.
    // Call from `up`: a new connection subscribes anew.
    void subscribe(const std::string& channel, std::function<void(std::string)> onMessage);

  private:
    struct Watch;
    struct Pending;
    static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
    static void onPush(redisAsyncContext* ac, void* reply, void* privdata);
    static void onConnect(const redisAsyncContext* ac, int status);
    static void onDisconnect(const redisAsyncContext* ac, int status);

    void connect();
    void connectTo(const std::string& ip);
    void handshake();
    void lost(const std::string& why);
    void retryLater();
    void watchdog();
    bool send(const std::vector<std::string>& args, Pending* p);

    boost::asio::io_context& ioc_;
    RedisTarget target_;
    std::chrono::milliseconds stallTimeout_;
    std::function<void()> up_;
    std::function<void(const std::string&)> down_;
    std::function<void(std::string)> onMessage_;
    redisAsyncContext* ac_ = nullptr;
    std::shared_ptr<Watch> watch_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer watchdog_;
    std::chrono::milliseconds backoff_{100};
    bool ready_ = false;
    bool reported_ = false;  // this outage was reported to down_
    bool closing_ = false;
    int outstanding_ = 0;
    std::chrono::steady_clock::time_point lastProgress_{};
    // Completions in flight hold a weak copy: none runs once the client is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qr::server
