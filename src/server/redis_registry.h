// The registry shared by several server instances through Redis.
//
// In Redis:
//   qr:s:<K(session)>   a hash per online session: instance, agent, hosting,
//                       name, device (hosting: its ID), salt, hash,
//                       iterations (the password's salted hash), busy;
//                       expires unless its instance renews it
//   qr:i:<instance>     present while the instance is alive (same TTL)
//   qr:f:<K(session, address)>  failed joins, expiring after the window
//   qr:c:<instance>     the pub/sub channel of an instance's envelopes
//   qr:d:<K(device ID)> a hosting device's record (redis_device_store.h)
// K is HMAC-SHA256 under the key all instances share, in hex: a one-off
// code acts as a password and never appears in Redis, nor does a hosting
// password (only its salted hash) or a two-factor secret (only the agent's
// instance holds it, in memory).
//
// Threads: the io_context's one thread, as for every Registry.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "server/redis_client.h"
#include "server/registry.h"

namespace qr::server {

struct RedisRegistryConfig {
    RedisTarget target;
    std::string key;  // the HMAC key shared by all instances
    std::chrono::milliseconds ttl{10000};
    std::chrono::milliseconds beat{3000};
    std::chrono::seconds failureWindow{60};
    std::string instance;  // empty: a random name
};

class RedisRegistry final : public Registry {
  public:
    RedisRegistry(boost::asio::io_context& ioc, RedisRegistryConfig config);
    ~RedisRegistry() override;

    // Connects and starts the heartbeat; returns at once.
    void start();

    const std::string& instance() const override { return config_.instance; }
    bool available() const override;
    void find(const std::string& session, Done<std::optional<Device>> done) override;
    void put(const Device& device, std::function<void(Error)> done) override;
    void remove(const std::string& session, ConnId agent) override;
    void setBusy(const std::string& session, ConnId agent, bool busy) override;
    void hostingDevices(Done<std::vector<Device>> done) override;
    void failures(const std::string& session, const std::string& address, Done<int> done) override;
    void countFailure(const std::string& session, const std::string& address) override;
    void post(const std::string& instance, const Envelope& envelope) override;
    void setEvents(Events events) override { events_ = std::move(events); }

    // The key names, for tests that look into Redis.
    std::string sessionKey(const std::string& session) const;
    // The connection for commands, which the device store shares.
    RedisClient& client() { return cmd_; }

  private:
    void write(const Device& d, bool takeOver, std::function<void(Result<RedisReply>)> done);
    void beat();
    // After a connection came up (`why` empty) or went down.
    void stateChanged(const std::string& why);
    void onMessage(const std::string& text);
    void scan(const std::string& cursor, const std::shared_ptr<std::vector<Device>>& out,
              const Done<std::vector<Device>>& done);
    std::string mac(const std::string& text) const;

    RedisRegistryConfig config_;
    RedisClient cmd_;
    RedisClient sub_;
    boost::asio::steady_timer beat_;
    Events events_;
    // The records of this instance's agents, written again at every beat.
    std::map<std::string, Device> local_;
    // Instances posted to or heard from, watched for their going.
    std::set<std::string> peers_;
    enum class Logged { Nothing, Up, Down };
    Logged logged_ = Logged::Nothing;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qr::server
