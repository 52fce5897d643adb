#include "server/join_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace qr::server {

namespace {

constexpr double kForgotten = 0.05;
constexpr auto kPruneEvery = std::chrono::minutes(1);

std::string hexGroups(const unsigned char* bytes, size_t n) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < n; i += 2) {
        std::snprintf(buf, sizeof buf, "%02x%02x", bytes[i], bytes[i + 1]);
        if (!out.empty()) out += ':';
        out += buf;
    }
    return out;
}

std::vector<std::string> v4Keys(const unsigned char* b) {
    char host[32];
    char net[32];
    std::snprintf(host, sizeof host, "v4/32:%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    std::snprintf(net, sizeof net, "v4/24:%u.%u.%u", b[0], b[1], b[2]);
    return {host, net};
}

}  // namespace

SteadyClock::duration Tarpit::gap(double score) const {
    if (score < rule_.free) return SteadyClock::duration::zero();
    double doublings = std::min(score - rule_.free, 40.0);
    auto base = std::chrono::duration<double>(rule_.base);
    auto cap = std::chrono::duration<double>(rule_.cap);
    auto g = std::min(base * std::exp2(doublings), cap);
    return std::chrono::duration_cast<SteadyClock::duration>(g);
}

double Tarpit::decayed(const Entry& e, SteadyClock::time_point now) const {
    if (now <= e.scoredAt) return e.score;
    double age = std::chrono::duration<double>(now - e.scoredAt).count();
    double half = std::chrono::duration<double>(rule_.halfLife).count();
    return e.score * std::exp2(-age / half);
}

double Tarpit::score(const std::string& key, SteadyClock::time_point now) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : decayed(it->second, now);
}

SteadyClock::time_point Tarpit::nextSlot(const std::string& key,
                                         SteadyClock::time_point now) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? now : std::max(now, it->second.nextFree);
}

void Tarpit::take(const std::string& key, SteadyClock::time_point now) {
    prune(now);
    Entry& e = entries_[key];
    e.score = decayed(e, now) + 1;
    e.scoredAt = now;
    // The key's own slot, not the attempt's (which may wait for another
    // key): a key held up elsewhere does not push this queue back.
    e.nextFree = std::max(e.nextFree, now) + gap(e.score);
}

void Tarpit::count(const std::string& key, SteadyClock::time_point now) {
    prune(now);
    Entry& e = entries_[key];
    e.score = decayed(e, now) + 1;
    e.scoredAt = now;
}

void Tarpit::forgive(const std::string& key, SteadyClock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.score = std::max(0.0, decayed(it->second, now) - 1);
    it->second.scoredAt = now;
}

// Forgets keys whose score has decayed away and whose slots have all passed,
// at most once a minute, so that attempts under fresh keys cannot grow the
// map without bound.
void Tarpit::prune(SteadyClock::time_point now) {
    if (now - lastPrune_ < kPruneEvery) return;
    lastPrune_ = now;
    std::erase_if(entries_, [&](const auto& kv) {
        return decayed(kv.second, now) < kForgotten && kv.second.nextFree <= now;
    });
}

std::vector<std::string> prefixKeys(const std::string& address) {
    std::array<unsigned char, 16> b{};
    if (::inet_pton(AF_INET, address.c_str(), b.data()) == 1) return v4Keys(b.data());
    if (::inet_pton(AF_INET6, address.c_str(), b.data()) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(kMapped, kMapped + 12, b.begin())) return v4Keys(b.data() + 12);
        return {"v6/64:" + hexGroups(b.data(), 8), "v6/48:" + hexGroups(b.data(), 6)};
    }
    return {"other:" + address};
}

JoinThrottle::JoinThrottle(JoinThrottleConfig config)
    : config_(config),
      host_(config.host),
      network_(config.network),
      global_(config.global),
      session_(config.session),
      lock_(config.lockFailures, config.lockWindow) {}

std::vector<JoinThrottle::Keyed> JoinThrottle::queues(const std::string& address) {
    std::vector<std::string> keys = prefixKeys(address);
    std::vector<Keyed> out;
    out.push_back({&host_, keys[0]});
    if (keys.size() > 1) out.push_back({&network_, keys[1]});
    out.push_back({&global_, "all"});
    return out;
}

JoinThrottle::Slot JoinThrottle::arrive(const std::string& address,
                                        const std::string& hostingSession,
                                        SteadyClock::time_point now) {
    if (!hostingSession.empty() && lockedOut(hostingSession, address, now)) return {true, now};
    auto qs = queues(address);
    SteadyClock::time_point at = now;
    for (const auto& q : qs) at = std::max(at, q.tarpit->nextSlot(q.key, now));
    if (!hostingSession.empty())
        at = std::max(at, now + session_.gap(session_.score(hostingSession, now)));
    if (at - now > config_.maxWait) return {true, now};
    // Counted before it is looked at: attempts sent at once all queue, and
    // only those that find a session are forgiven.
    for (const auto& q : qs) q.tarpit->take(q.key, now);
    return {false, at};
}

void JoinThrottle::settle(const std::string& address, const std::string& hostingSession,
                          Outcome outcome, SteadyClock::time_point now) {
    if (outcome == Outcome::NoSession) return;
    for (const auto& q : queues(address)) q.tarpit->forgive(q.key, now);
    if (outcome == Outcome::WrongCredentials && !hostingSession.empty())
        wrongCredentials(hostingSession, address, now);
}

void JoinThrottle::found(const std::string& address, SteadyClock::time_point now) {
    for (const auto& q : queues(address)) q.tarpit->forgive(q.key, now);
}

void JoinThrottle::settleFound(const std::string& address, const std::string& hostingSession,
                               Outcome outcome, SteadyClock::time_point now) {
    if (outcome == Outcome::WrongCredentials && !hostingSession.empty())
        wrongCredentials(hostingSession, address, now);
}

bool JoinThrottle::lockedOut(const std::string& hostingSession, const std::string& address,
                             SteadyClock::time_point now) {
    return lock_.blocked(hostingSession + '\n' + address, now);
}

void JoinThrottle::registrationFailed(const std::string& hostingSession, const std::string& address,
                                      SteadyClock::time_point now) {
    wrongCredentials(hostingSession, address, now);
}

void JoinThrottle::wrongCredentials(const std::string& hostingSession, const std::string& address,
                                    SteadyClock::time_point now) {
    lock_.fail(hostingSession + '\n' + address, now);
    session_.count(hostingSession, now);
}

}  // namespace qr::server
