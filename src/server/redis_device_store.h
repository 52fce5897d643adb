// The device records shared by several server instances through Redis.
//
// In Redis, one hash per hosting device, qr:d:<K(device ID)> (K as in
// redis_registry.h: HMAC-SHA256 under the instances' shared key, in hex):
// name, salt, hash, iterations (the password's salted hash, never the
// password), lastSeen and totpStep. Each write renews its expiry of the
// device TTL, so a device unseen for that long is forgotten by Redis itself.
// Writes and two-factor claims are Lua scripts, each one atomic in Redis:
// two instances can neither both claim an ID with different passwords nor
// both accept one code.
//
// Threads: the io_context's one thread, as for every DeviceStore; the
// completions run later, never inside the call (but forgetUnseenSince's,
// which has nothing to do).
#pragma once

#include <chrono>
#include <memory>

#include "server/device_store.h"
#include "server/redis_client.h"

namespace qr::server {

class RedisDeviceStore final : public DeviceStore {
  public:
    // `client` (shared with the registry) must outlive the store.
    RedisDeviceStore(RedisClient& client, std::string key, std::chrono::seconds ttl);

    void find(const std::string& id, Done<std::optional<DeviceRecord>> done) override;
    void put(const DeviceRecord& record, Done<bool> done) override;
    void claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) override;
    void forgetUnseenSince(int64_t cutoff, std::function<void(Error)> done) override;

    // The key of a device's record, for tests that look into Redis.
    std::string deviceKey(const std::string& id) const;

  private:
    RedisClient& client_;
    std::string key_;
    std::chrono::seconds ttl_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qr::server
