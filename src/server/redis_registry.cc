#include "server/redis_registry.h"

#include <algorithm>
#include <tuple>

#include "identity/random.h"
#include "json/record.h"
#include "server/keyed_hash.h"
#include "server/slog.h"

namespace qr::server {

namespace {

// Writes a session's record whole with its expiry. Without take-over it
// leaves alone a record another registration owns now.
constexpr const char* kWriteScript = R"(
local inst = redis.call('HGET', KEYS[1], 'instance')
if ARGV[2] == '0' and inst and
   (inst ~= ARGV[3] or redis.call('HGET', KEYS[1], 'agent') ~= ARGV[4]) then
  return 0
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], unpack(ARGV, 5))
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return 1
)";

constexpr const char* kRemoveScript = R"(
if redis.call('HGET', KEYS[1], 'instance') == ARGV[1] and
   redis.call('HGET', KEYS[1], 'agent') == ARGV[2] then
  return redis.call('DEL', KEYS[1])
end
return 0
)";

constexpr const char* kCountScript = R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return n
)";

struct EnvelopeWire {
    uint64_t to = 0;
    std::string instance;
    uint64_t from = 0;
    std::string msg;
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("to", &EnvelopeWire::to), json::field("instance", &EnvelopeWire::instance),
            json::field("from", &EnvelopeWire::from), json::field("msg", &EnvelopeWire::msg)};
    }
};

std::string hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

std::string randomInstance() {
    unsigned char b[8];
    identity::secureRandom(b, sizeof b);
    return hex(b, sizeof b);
}

std::optional<Device> parseRecord(const RedisReply& r) {
    if (r.type != RedisReply::Type::Array || r.elements.empty() || r.elements.size() % 2 != 0)
        return std::nullopt;
    std::map<std::string, std::string> f;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2)
        f[r.elements[i].str] = r.elements[i + 1].str;
    Device d;
    d.instance = f["instance"];
    d.hosting = f["hosting"] == "1";
    d.name = f["name"];
    d.session = f["device"];
    d.password.salt = f["salt"];
    d.password.hash = f["hash"];
    d.busy = f["busy"] == "1";
    try {
        d.agent = std::stoull(f["agent"]);
        if (!f["iterations"].empty())
            d.password.iterations = static_cast<uint32_t>(std::stoul(f["iterations"]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (d.instance.empty() || d.agent == 0) return std::nullopt;
    return d;
}

}  // namespace

RedisRegistry::RedisRegistry(boost::asio::io_context& ioc, RedisRegistryConfig config)
    : config_(std::move(config)),
      cmd_(ioc, config_.target, std::max(config_.ttl / 2, std::chrono::milliseconds(500))),
      sub_(ioc, config_.target),
      beat_(ioc) {
    if (config_.instance.empty()) config_.instance = randomInstance();
}

RedisRegistry::~RedisRegistry() {
    try {
        beat_.cancel();
    } catch (const std::exception&) {
        // Its handler checks alive_ anyway.
    }
}

void RedisRegistry::start() {
    cmd_.start([this] { stateChanged(""); }, [this](const std::string& why) { stateChanged(why); });
    sub_.start(
        [this] {
            sub_.subscribe("qr:c:" + config_.instance,
                           [this](const std::string& text) { onMessage(text); });
            stateChanged("");
        },
        [this](const std::string& why) { stateChanged(why); });
    beat();
}

bool RedisRegistry::available() const { return cmd_.ready() && sub_.ready(); }

void RedisRegistry::stateChanged(const std::string& why) {
    Logged now = available() ? Logged::Up : Logged::Down;
    // One connection up and the other not yet is no news.
    if (now == logged_ || (now == Logged::Down && why.empty())) return;
    bool wasDown = logged_ == Logged::Down;
    logged_ = now;
    if (now == Logged::Up) {
        slog::event("registry-available", {{"instance", config_.instance}});
        // The records may have expired meanwhile: write them again at once.
        beat_.cancel();
        beat();
        if (wasDown && events_.reconnected) events_.reconnected();
    } else {
        slog::event("registry-unavailable", {{"instance", config_.instance}, {"why", why}});
    }
}

std::string RedisRegistry::mac(const std::string& text) const {
    return keyedHash(config_.key, text);
}

std::string RedisRegistry::sessionKey(const std::string& session) const {
    return "qr:s:" + mac("session\n" + session);
}

void RedisRegistry::write(const Device& d, bool takeOver,
                          std::function<void(Result<RedisReply>)> done) {
    std::vector<std::string> args = {"EVAL",
                                     kWriteScript,
                                     "1",
                                     sessionKey(d.session),
                                     std::to_string(config_.ttl.count()),
                                     takeOver ? "1" : "0",
                                     config_.instance,
                                     std::to_string(d.agent),
                                     "instance",
                                     config_.instance,
                                     "agent",
                                     std::to_string(d.agent),
                                     "hosting",
                                     d.hosting ? "1" : "0",
                                     "busy",
                                     d.busy ? "1" : "0"};
    if (d.hosting) {
        // A device ID is no secret (it is in the log too); a one-off code is.
        for (const std::string& s :
             {std::string("device"), d.session, std::string("name"), d.name, std::string("salt"),
              d.password.salt, std::string("hash"), d.password.hash, std::string("iterations"),
              std::to_string(d.password.iterations)})
            args.push_back(s);
    }
    cmd_.command(args, std::move(done));
}

void RedisRegistry::find(const std::string& session, Done<std::optional<Device>> done) {
    cmd_.command({"HGETALL", sessionKey(session)},
                 [session, done = std::move(done)](Result<RedisReply> r) {
                     if (!r) return done(r.error());
                     auto d = parseRecord(*r);
                     if (d) d->session = session;
                     done(std::move(d));
                 });
}

void RedisRegistry::put(const Device& device, std::function<void(Error)> done) {
    Device d = device;
    d.instance = config_.instance;
    d.totpSecret.clear();
    local_[d.session] = d;
    write(d, true,
          [done = std::move(done)](const Result<RedisReply>& r) { done(r ? Error() : r.error()); });
}

void RedisRegistry::remove(const std::string& session, ConnId agent) {
    auto it = local_.find(session);
    if (it != local_.end() && it->second.agent == agent) local_.erase(it);
    cmd_.command(
        {"EVAL", kRemoveScript, "1", sessionKey(session), config_.instance, std::to_string(agent)},
        [](const Result<RedisReply>&) {});
}

void RedisRegistry::setBusy(const std::string& session, ConnId agent, bool busy) {
    auto it = local_.find(session);
    if (it == local_.end() || it->second.agent != agent) return;
    it->second.busy = busy;
    write(it->second, false, [](const Result<RedisReply>&) {});
}

void RedisRegistry::hostingDevices(Done<std::vector<Device>> done) {
    scan("0", std::make_shared<std::vector<Device>>(), done);
}

void RedisRegistry::scan(const std::string& cursor, const std::shared_ptr<std::vector<Device>>& out,
                         const Done<std::vector<Device>>& done) {
    cmd_.command(
        {"SCAN", cursor, "MATCH", "qr:s:*", "COUNT", "500"},
        [this, alive = std::weak_ptr<char>(alive_), out, done](Result<RedisReply> r) {
            if (alive.expired()) return;
            if (!r) return done(r.error());
            if (r->type != RedisReply::Type::Array || r->elements.size() != 2)
                return done(Error("redis: bad SCAN reply"));
            std::string next = r->elements[0].str;
            auto keys = std::make_shared<std::vector<std::string>>();
            for (const auto& k : r->elements[1].elements) keys->push_back(k.str);
            // Each key's record, then the next batch (or the answer).
            auto left = std::make_shared<size_t>(keys->size());
            auto failed = std::make_shared<bool>(false);
            auto finish = [this, alive, out, done, next, failed] {
                if (alive.expired()) return;
                if (*failed) return done(Error("redis: lost during the device list"));
                if (next != "0") return scan(next, out, done);
                std::sort(out->begin(), out->end(),
                          [](const Device& a, const Device& b) { return a.session < b.session; });
                done(std::move(*out));
            };
            if (keys->empty()) return finish();
            for (const auto& k : *keys) {
                cmd_.command({"HGETALL", k}, [out, left, failed, finish](Result<RedisReply> rec) {
                    if (!rec) {
                        *failed = true;
                    } else if (auto d = parseRecord(*rec); d && d->hosting && !d->session.empty()) {
                        out->push_back(*d);
                    }
                    if (--*left == 0) finish();
                });
            }
        });
}

void RedisRegistry::failures(const std::string& session, const std::string& address,
                             Done<int> done) {
    cmd_.command({"GET", "qr:f:" + mac("failures\n" + session + "\n" + address)},
                 [done = std::move(done)](Result<RedisReply> r) {
                     if (!r) return done(r.error());
                     if (r->type != RedisReply::Type::String) return done(0);
                     try {
                         return done(std::stoi(r->str));
                     } catch (const std::exception&) {
                         return done(0);
                     }
                 });
}

void RedisRegistry::countFailure(const std::string& session, const std::string& address) {
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(config_.failureWindow);
    cmd_.command({"EVAL", kCountScript, "1", "qr:f:" + mac("failures\n" + session + "\n" + address),
                  std::to_string(window.count())},
                 [](const Result<RedisReply>&) {});
}

void RedisRegistry::post(const std::string& instance, const Envelope& e) {
    peers_.insert(instance);
    EnvelopeWire w{e.to, e.fromInstance, e.from, signal::encodeMsg(e.msg)};
    cmd_.command({"PUBLISH", "qr:c:" + instance, json::encode(w)},
                 [](const Result<RedisReply>&) {});
}

void RedisRegistry::onMessage(const std::string& text) {
    auto w = json::decode<EnvelopeWire>(text);
    if (!w) return;
    auto m = signal::decodeMsg(w->msg);
    if (!m || w->instance.empty() || w->instance == config_.instance) return;
    peers_.insert(w->instance);
    Envelope e{w->to, w->instance, w->from, std::move(*m)};
    if (events_.envelope) events_.envelope(e);
}

void RedisRegistry::beat() {
    if (available()) {
        cmd_.command(
            {"SET", "qr:i:" + config_.instance, "1", "PX", std::to_string(config_.ttl.count())},
            [](const Result<RedisReply>&) {});
        for (const auto& [session, d] : local_) {
            write(d, false,
                  [this, alive = std::weak_ptr<char>(alive_), session = session,
                   agent = d.agent](Result<RedisReply> r) {
                      if (alive.expired() || !r || r->integer != 0) return;
                      // Another registration took the session over.
                      auto it = local_.find(session);
                      if (it == local_.end() || it->second.agent != agent) return;
                      local_.erase(it);
                      signal::Msg m;
                      m.Type = "replaced";
                      if (events_.envelope) events_.envelope(Envelope{agent, "", 0, m});
                  });
        }
        for (const std::string& peer : peers_) {
            cmd_.command({"EXISTS", "qr:i:" + peer},
                         [this, alive = std::weak_ptr<char>(alive_), peer](Result<RedisReply> r) {
                             if (alive.expired() || !r || r->integer != 0) return;
                             if (!peers_.erase(peer)) return;
                             slog::event("instance-gone", {{"instance", peer}});
                             if (events_.instanceGone) events_.instanceGone(peer);
                         });
        }
    }
    beat_.expires_after(config_.beat);
    beat_.async_wait(
        [this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec) {
            if (!ec && !alive.expired()) beat();
        });
}

}  // namespace qr::server
