// How fast viewers may try to join: the policy against guessing one-off
// codes and hosting passwords.
//
// Every join waits in tarpits keyed by the viewer's address prefixes (IPv4
// /32 and /24, IPv6 /64 and /48) and in one global tarpit before it is
// looked at. A tarpit is a queue of slots: an attempt takes the next free
// slot, and the gap it leaves behind grows with the key's score (attempts
// that found no session, decaying with a half-life). A few failures cost
// nothing, so a typo gets through at once; a sustained guesser ends up at
// one attempt per `cap` however many connections it opens. An attempt whose
// slot lies more than `maxWait` ahead is refused at once, which bounds what
// is queued.
//
// Joins of a hosting session with wrong credentials count apart: per
// (session, address) a lock-out after `lockFailures` within `lockWindow`,
// and per session a delay that grows with its score but never locks the
// owner out.
//
// Times are passed in, so a test can run it on a simulated clock; nothing
// here locks (one I/O thread).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "server/admission.h"

namespace qr::server {

using SteadyClock = std::chrono::steady_clock;

struct TarpitRule {
    double free = 0;                    // score reached before any gap
    std::chrono::milliseconds base{0};  // the first gap
    std::chrono::milliseconds cap{0};   // the largest gap
    std::chrono::seconds halfLife{0};   // of the score
};

// One family of keys with one rule.
class Tarpit {
  public:
    explicit Tarpit(TarpitRule rule) : rule_(rule) {}

    // The gap a score of `score` leaves after an attempt.
    SteadyClock::duration gap(double score) const;
    // When the next attempt under `key` may be looked at (never before `now`).
    SteadyClock::time_point nextSlot(const std::string& key, SteadyClock::time_point now) const;
    // Takes the key's next slot and counts the attempt.
    void take(const std::string& key, SteadyClock::time_point now);
    // Counts one attempt without a slot (for delays that are not queued).
    void count(const std::string& key, SteadyClock::time_point now);
    // Takes one attempt back off the score (it turned out not to count).
    void forgive(const std::string& key, SteadyClock::time_point now);
    double score(const std::string& key, SteadyClock::time_point now) const;
    size_t keys() const { return entries_.size(); }

  private:
    struct Entry {
        double score = 0;
        SteadyClock::time_point scoredAt{};
        SteadyClock::time_point nextFree{};
    };
    double decayed(const Entry& e, SteadyClock::time_point now) const;
    void prune(SteadyClock::time_point now);

    TarpitRule rule_;
    std::map<std::string, Entry> entries_;
    SteadyClock::time_point lastPrune_{};
};

struct JoinThrottleConfig {
    // IPv4 /32 and IPv6 /64: one machine.
    TarpitRule host{3, std::chrono::seconds(1), std::chrono::seconds(60), std::chrono::hours(1)};
    // IPv4 /24 and IPv6 /48: one network. Its cap bounds a guesser holding
    // a whole network to 8,640 codes a day.
    TarpitRule network{8, std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::hours(6)};
    // Everyone.
    TarpitRule global{60, std::chrono::milliseconds(50), std::chrono::milliseconds(500),
                      std::chrono::hours(1)};
    // One hosting session's wrong passwords, from anywhere.
    TarpitRule session{20, std::chrono::seconds(1), std::chrono::seconds(15),
                       std::chrono::hours(1)};
    int lockFailures = 5;
    std::chrono::seconds lockWindow{60};
    std::chrono::seconds maxWait{30};
};

// The keys of an address's prefixes, narrowest first: "v4/32:a.b.c.d" and
// "v4/24:a.b.c" for IPv4 (also IPv4-mapped IPv6), "v6/64:..." and
// "v6/48:..." for IPv6; an address that does not parse is its own single key.
std::vector<std::string> prefixKeys(const std::string& address);

class JoinThrottle {
  public:
    explicit JoinThrottle(JoinThrottleConfig config = {});

    struct Slot {
        bool refused = false;
        SteadyClock::time_point at{};  // when to look at the join
    };
    // A join arrives from `address`; `hostingSession` is the hosting session
    // it names when one is online, else empty.
    Slot arrive(const std::string& address, const std::string& hostingSession,
                SteadyClock::time_point now);

    enum class Outcome {
        Admitted,
        NoSession,         // no such session online
        WrongCredentials,  // a hosting session's password or code
        NotAFailure,       // busy, or refused for a reason of its own
    };
    // What became of a join that arrive() let through.
    void settle(const std::string& address, const std::string& hostingSession, Outcome outcome,
                SteadyClock::time_point now);
    // The same in two steps, for a join whose answer comes from elsewhere
    // (another instance): found() once the session is known to be online,
    // which frees the join's slots at once, then settleFound() with what
    // became of it.
    void found(const std::string& address, SteadyClock::time_point now);
    void settleFound(const std::string& address, const std::string& hostingSession, Outcome outcome,
                     SteadyClock::time_point now);

    // Whether `address` is locked out of `hostingSession`.
    bool lockedOut(const std::string& hostingSession, const std::string& address,
                   SteadyClock::time_point now);
    // A registration for `hostingSession` from `address` with the wrong
    // password: counted like a wrong password in a join.
    void registrationFailed(const std::string& hostingSession, const std::string& address,
                            SteadyClock::time_point now);

  private:
    struct Keyed {
        Tarpit* tarpit;
        std::string key;
    };
    std::vector<Keyed> queues(const std::string& address);
    void wrongCredentials(const std::string& hostingSession, const std::string& address,
                          SteadyClock::time_point now);

    JoinThrottleConfig config_;
    Tarpit host_;
    Tarpit network_;
    Tarpit global_;
    Tarpit session_;
    FailureLimiter lock_;
};

}  // namespace qr::server
