#include "server/redis_device_store.h"

#include <algorithm>
#include <map>

#include "server/keyed_hash.h"

namespace qr::server {

namespace {

// Writes a record unless one with another password hash is there; keeps
// the later two-factor step; renews the expiry.
constexpr const char* kPutScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 and
   (redis.call('HGET', KEYS[1], 'salt') ~= ARGV[2] or
    redis.call('HGET', KEYS[1], 'hash') ~= ARGV[3]) then
  return 0
end
local step = redis.call('HGET', KEYS[1], 'totpStep')
if not step or tonumber(step) < tonumber(ARGV[7]) then step = ARGV[7] end
redis.call('HSET', KEYS[1], 'salt', ARGV[2], 'hash', ARGV[3], 'iterations', ARGV[4],
           'name', ARGV[5], 'lastSeen', ARGV[6], 'totpStep', step)
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1
)";

// Takes a two-factor step if it is later than the last one taken.
constexpr const char* kClaimScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local last = tonumber(redis.call('HGET', KEYS[1], 'totpStep') or '0')
if tonumber(ARGV[1]) <= last then return 0 end
redis.call('HSET', KEYS[1], 'totpStep', ARGV[1])
return 1
)";

Result<std::optional<DeviceRecord>> parseRecord(const std::string& id, const RedisReply& r) {
    if (r.type != RedisReply::Type::Array || r.elements.size() % 2 != 0)
        return Error("redis: bad device record");
    if (r.elements.empty()) return std::optional<DeviceRecord>();
    std::map<std::string, std::string> f;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2)
        f[r.elements[i].str] = r.elements[i + 1].str;
    DeviceRecord d;
    d.id = id;
    d.name = f["name"];
    d.password.salt = f["salt"];
    d.password.hash = f["hash"];
    try {
        d.password.iterations = static_cast<uint32_t>(std::stoul(f["iterations"]));
        d.lastSeen = std::stoll(f["lastSeen"]);
        d.totpStep = std::stoull(f["totpStep"]);
    } catch (const std::exception&) {
        return Error("redis: bad device record");
    }
    // A record that cannot be checked must not free the ID either.
    if (d.password.salt.empty() || d.password.hash.empty())
        return Error("redis: bad device record");
    return std::optional<DeviceRecord>(std::move(d));
}

Result<bool> scriptAnswer(const Result<RedisReply>& r) {
    if (!r) return r.error();
    if (r->type != RedisReply::Type::Integer) return Error("redis: bad script reply");
    return r->integer == 1;
}

}  // namespace

RedisDeviceStore::RedisDeviceStore(RedisClient& client, std::string key, std::chrono::seconds ttl)
    : client_(client), key_(std::move(key)), ttl_(ttl) {}

std::string RedisDeviceStore::deviceKey(const std::string& id) const {
    return "qr:d:" + keyedHash(key_, "device\n" + id);
}

void RedisDeviceStore::find(const std::string& id, Done<std::optional<DeviceRecord>> done) {
    client_.command({"HGETALL", deviceKey(id)},
                    [alive = std::weak_ptr<char>(alive_), id,
                     done = std::move(done)](const Result<RedisReply>& r) {
                        if (alive.expired()) return;
                        if (!r) return done(r.error());
                        done(parseRecord(id, *r));
                    });
}

void RedisDeviceStore::put(const DeviceRecord& record, Done<bool> done) {
    client_.command(
        {"EVAL", kPutScript, "1", deviceKey(record.id),
         std::to_string(std::max<int64_t>(ttl_.count(), 1)), record.password.salt,
         record.password.hash, std::to_string(record.password.iterations), record.name,
         std::to_string(record.lastSeen), std::to_string(record.totpStep)},
        [alive = std::weak_ptr<char>(alive_), done = std::move(done)](const Result<RedisReply>& r) {
            if (!alive.expired()) done(scriptAnswer(r));
        });
}

void RedisDeviceStore::claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) {
    client_.command(
        {"EVAL", kClaimScript, "1", deviceKey(id), std::to_string(step)},
        [alive = std::weak_ptr<char>(alive_), done = std::move(done)](const Result<RedisReply>& r) {
            if (!alive.expired()) done(scriptAnswer(r));
        });
}

void RedisDeviceStore::forgetUnseenSince(int64_t, std::function<void(Error)> done) {
    // Redis forgets them: every write renews the record's expiry.
    done(Error());
}

}  // namespace qr::server
