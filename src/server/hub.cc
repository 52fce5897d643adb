#include "server/hub.h"

#include <ctime>
#include <utility>

#include "server/slog.h"

namespace qr::server {

namespace {

constexpr size_t kMaxSessionBytes = 128;

// A session identity is printable text of a bounded length; it appears in
// the operator's device list and in log lines.
bool validSession(std::string_view s) {
    if (s.empty() || s.size() > kMaxSessionBytes) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Texts of the answers to a remote join that the viewer does not see.
constexpr std::string_view kNoSession = "no session";
constexpr std::string_view kWrongCode = "wrong code";

signal::Msg ofType(std::string_view type) {
    signal::Msg m;
    m.Type = type;
    return m;
}

}  // namespace

Hub::Hub(Registry& registry, DeviceStore& devices, HubOptions options)
    : registry_(registry),
      devices_(devices),
      options_(std::move(options)),
      throttle_(options_.throttle) {
    Registry::Events ev;
    ev.envelope = [this, alive = std::weak_ptr<char>(alive_)](const Envelope& e) {
        if (!alive.expired()) onEnvelope(e);
    };
    ev.instanceGone = [this, alive = std::weak_ptr<char>(alive_)](const std::string& instance) {
        if (!alive.expired()) onInstanceGone(instance);
    };
    ev.reconnected = [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.expired()) rewriteDevices();
    };
    registry_.setEvents(std::move(ev));
}

Hub::~Hub() { registry_.setEvents({}); }

ConnId Hub::attach(std::shared_ptr<Conn> conn, std::string address) {
    ConnId id = nextId_++;
    State st;
    st.id = id;
    st.conn = std::move(conn);
    st.address = std::move(address);
    conns_.emplace(id, std::move(st));
    return id;
}

Hub::State* Hub::find(ConnId id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : &it->second;
}

int64_t Hub::unixNow() const {
    return options_.unixNow ? options_.unixNow() : static_cast<int64_t>(std::time(nullptr));
}

void Hub::sendType(ConnId id, std::string_view type) {
    if (State* st = find(id)) st->conn->send(ofType(type));
}

void Hub::sendError(const State& st, std::string_view text) {
    signal::Msg m = ofType("error");
    m.Error = text;
    st.conn->send(m);
}

void Hub::dismiss(State& st, std::string_view text) {
    sendError(st, text);
    st.conn->close();
    st.closing = true;
}

void Hub::onMessage(ConnId id, std::string_view text) {
    State* st = find(id);
    if (!st || st->closing) return;
    auto m = signal::decodeMsg(text);
    if (!m) {
        slog::event("bad-message", {{"conn", std::to_string(id)}, {"why", m.error().text()}});
        dismiss(*st, "bad message");
        return;
    }
    if (m->Type == "register") {
        onRegister(id, *st, *m);
    } else if (m->Type == "join") {
        onJoin(id, *st, *m);
    } else if (st->role == Role::Agent) {
        fromAgent(*st, *m);
    } else if (st->role == Role::Viewer) {
        fromViewer(*st, *m);
    }
}

void Hub::refuseRegister(ConnId id, State& st, const signal::Msg& m, std::string_view why) {
    slog::event("register-refused", {{"conn", std::to_string(id)},
                                     {"addr", st.address},
                                     {"device", m.Hosting ? m.Session : std::string()},
                                     {"why", std::string(why)}});
    dismiss(st, why);
}

Hub::State* Hub::localAgent(const Device& dev) {
    if (dev.instance != registry_.instance()) return nullptr;
    State* a = find(dev.agent);
    return a && a->role == Role::Agent && a->session == dev.session ? a : nullptr;
}

void Hub::onRegister(ConnId id, State& st, const signal::Msg& m) {
    if (st.role != Role::None || st.registering || st.joining)
        return refuseRegister(id, st, m, "unexpected register");
    if (!validSession(m.Session)) return refuseRegister(id, st, m, "bad session");
    expireDevices();
    if (m.Hosting && m.Password.empty())
        return refuseRegister(id, st, m, "a hosting registration needs a password");
    if (!registry_.available()) return refuseRegister(id, st, m, kUnavailable);
    st.registering = true;
    if (m.Hosting) return findOnline(id, m);
    // A one-off code never stands in for a known hosting device ID: viewers
    // would be let in there without the device's password.
    devices_.find(m.Session, [this, alive = std::weak_ptr<char>(alive_), id,
                              m](Result<std::optional<DeviceRecord>> rec) {
        if (alive.expired()) return;
        State* s = find(id);
        if (!s || s->closing) return;
        if (!rec) return refuseRegister(id, *s, m, kUnavailable);
        if (*rec) return refuseRegister(id, *s, m, kTaken);
        findOnline(id, m);
    });
}

void Hub::findOnline(ConnId id, const signal::Msg& m) {
    registry_.find(m.Session, [this, alive = std::weak_ptr<char>(alive_), id,
                               m](Result<std::optional<Device>> old) {
        if (alive.expired()) return;
        State* s = find(id);
        if (!s || s->closing) return;
        if (!old) return refuseRegister(id, *s, m, kUnavailable);
        onRegisterFound(id, m, std::move(*old));
    });
}

void Hub::onRegisterFound(ConnId id, const signal::Msg& m, std::optional<Device> old) {
    State& st = *find(id);
    if (old) {
        // A record of another instance stands until its instance removes it
        // or stops renewing it.
        bool prevRemote = old->instance != registry_.instance();
        // A hosting session is taken over only by whoever proves its
        // password; a one-off code goes to the newest registration.
        if ((localAgent(*old) || prevRemote) && old->hosting &&
            !(m.Hosting && passwordMatches(old->password, m.Password))) {
            if (m.Hosting) {
                throttle_.registrationFailed(m.Session, st.address, options_.steadyNow());
                registry_.countFailure(m.Session, st.address);
            }
            return refuseRegister(id, st, m, kOnline);
        }
    }
    if (!m.Hosting) return onRegisterClaimed(id, m, old, std::nullopt);
    claimDevice(id, st, m, [this, id, m, old](const PasswordHash& hash) {
        onRegisterClaimed(id, m, old, hash);
    });
}

void Hub::onRegisterClaimed(ConnId id, const signal::Msg& m, const std::optional<Device>& old,
                            const std::optional<PasswordHash>& hash) {
    State& st = *find(id);
    // Looked for again: the store may have taken a while.
    State* prev = old ? localAgent(*old) : nullptr;
    bool prevRemote = old && old->instance != registry_.instance();
    if (prev) {
        if (prev->peer) unpair(old->agent, *prev, "peer-left");
        dismiss(*prev, kReplaced);
        prev->role = Role::None;
        slog::event("replaced", {{"conn", std::to_string(old->agent)}, {"by", std::to_string(id)}});
    } else if (prevRemote) {
        Envelope e;
        e.to = old->agent;
        e.fromInstance = registry_.instance();
        e.from = id;
        // Connections are named by number, never by session: a one-off code
        // does not cross the registry in clear.
        e.msg = ofType("replaced");
        registry_.post(old->instance, e);
    }

    Device d;
    d.session = m.Session;
    d.hosting = m.Hosting;
    d.name = m.Name;
    if (hash) d.password = *hash;
    d.totpSecret = m.TotpSecret;
    d.instance = registry_.instance();
    d.agent = id;
    st.registering = true;
    registry_.put(d, [this, alive = std::weak_ptr<char>(alive_), id, m,
                      password = d.password](const Error& err) {
        if (alive.expired()) return;
        onRegisterPut(id, m, password, err);
    });
}

void Hub::onRegisterPut(ConnId id, const signal::Msg& m, const PasswordHash& hash,
                        const Error& err) {
    State* st = find(id);
    if (!st || st->closing) {
        // Gone while the record was written: it must not outlive it.
        registry_.remove(m.Session, id);
        return;
    }
    st->registering = false;
    if (err) {
        registry_.remove(m.Session, id);
        return refuseRegister(id, *st, m, kUnavailable);
    }
    st->role = Role::Agent;
    st->session = m.Session;
    st->hosting = m.Hosting;
    st->name = m.Name;
    st->totpSecret = m.TotpSecret;
    st->password = hash;
    // One-off access codes are credentials and stay out of the log; a
    // hosting device ID is what operators look for there.
    slog::event("register", {{"conn", std::to_string(id)},
                             {"addr", st->address},
                             {"mode", m.Hosting ? "hosting" : "one-off"},
                             {"device", m.Hosting ? m.Session : std::string()},
                             {"name", m.Name},
                             {"2fa", m.TotpSecret.empty() ? "no" : "yes"}});
    sendType(id, "registered");
}

void Hub::refuseTaken(ConnId id, State& st, const signal::Msg& m) {
    throttle_.registrationFailed(m.Session, st.address, options_.steadyNow());
    registry_.countFailure(m.Session, st.address);
    refuseRegister(id, st, m, kTaken);
}

void Hub::claimDevice(ConnId id, State& st, const signal::Msg& m,
                      std::function<void(const PasswordHash&)> then) {
    // Checked before the password is hashed, so that guessing it by
    // registering costs as much as guessing it by joining.
    if (throttle_.lockedOut(m.Session, st.address, options_.steadyNow()))
        return refuseRegister(id, st, m, kRateLimited);
    auto alive = std::weak_ptr<char>(alive_);
    devices_.find(m.Session, [this, alive, id, m,
                              then = std::move(then)](Result<std::optional<DeviceRecord>> rec) {
        if (alive.expired()) return;
        State* s = find(id);
        if (!s || s->closing) return;
        // Never accepted unchecked: without the record there is no answer.
        if (!rec) return refuseRegister(id, *s, m, kUnavailable);
        if (*rec && !passwordMatches((*rec)->password, m.Password)) return refuseTaken(id, *s, m);
        DeviceRecord r;
        if (*rec) {
            r = **rec;
        } else {
            r.id = m.Session;
            r.password = hashPassword(m.Password);
        }
        r.name = m.Name;
        r.lastSeen = unixNow();
        devices_.put(r, [this, alive, id, m, then, hash = r.password](Result<bool> stored) {
            if (alive.expired()) return;
            State* s2 = find(id);
            if (!s2 || s2->closing) return;
            if (!stored) return refuseRegister(id, *s2, m, kUnavailable);
            // Claimed meanwhile, elsewhere, with another password.
            if (!*stored) return refuseTaken(id, *s2, m);
            then(hash);
        });
    });
}

// Records that are seen again now: at registration and at departure, and
// every so often while online, so that an agent online for longer than the
// TTL keeps its record.
void Hub::touchDevice(const std::string& id, const std::string& name) {
    devices_.find(id, [this, alive = std::weak_ptr<char>(alive_), id, name,
                       now = unixNow()](Result<std::optional<DeviceRecord>> rec) {
        if (alive.expired()) return;
        if (!rec) {
            slog::event("state-write-failed", {{"device", id}, {"why", rec.error().text()}});
            return;
        }
        if (!*rec) return;
        DeviceRecord r = std::move(**rec);
        r.lastSeen = now;
        if (!name.empty()) r.name = name;
        devices_.put(r, [id](const Result<bool>& stored) {
            if (!stored)
                slog::event("state-write-failed", {{"device", id}, {"why", stored.error().text()}});
        });
    });
}

void Hub::rewriteDevices() {
    for (const auto& [id, st] : conns_) {
        if (st.role != Role::Agent || !st.hosting) continue;
        DeviceRecord r;
        r.id = st.session;
        r.name = st.name;
        r.password = st.password;
        r.lastSeen = unixNow();
        devices_.put(r, [device = st.session](const Result<bool>& stored) {
            if (!stored)
                slog::event("state-write-failed",
                            {{"device", device}, {"why", stored.error().text()}});
            else if (!*stored)
                slog::event("state-write-failed",
                            {{"device", device}, {"why", "held for another password"}});
        });
    }
}

void Hub::expireDevices() {
    int64_t now = unixNow();
    if (lastExpiry_ != 0 && now - lastExpiry_ < 3600) return;
    lastExpiry_ = now;
    rewriteDevices();
    devices_.forgetUnseenSince(now - options_.deviceTtl.count(), [](const Error& err) {
        if (err) slog::event("state-write-failed", {{"why", err.text()}});
    });
}

void Hub::lookup(ConnId id, const signal::Msg& m, std::function<void(State&, const Lookup&)> then) {
    State& st = *find(id);
    st.joining = true;
    auto alive = std::weak_ptr<char>(alive_);
    // Whether the join may go on: the hub and the connection are still
    // there, and the registry answered.
    auto resume = [this, alive, id](bool ok) -> State* {
        if (alive.expired()) return nullptr;
        State* s = find(id);
        if (!s || s->closing) return nullptr;
        s->joining = false;
        if (!ok) {
            slog::event("join-refused", {{"conn", std::to_string(id)},
                                         {"addr", s->address},
                                         {"why", "registry unavailable"}});
            sendError(*s, kUnavailable);
            return nullptr;
        }
        return s;
    };
    registry_.find(m.Session, [this, resume, then = std::move(then),
                               address = st.address](Result<std::optional<Device>> dev) {
        State* s = resume(static_cast<bool>(dev));
        if (!s) return;
        Lookup found;
        found.dev = std::move(*dev);
        if (found.dev && found.dev->hosting &&
            (found.dev->instance != registry_.instance() || localAgent(*found.dev)))
            found.hosting = found.dev->session;
        if (found.hosting.empty()) return then(*s, found);
        s->joining = true;
        registry_.failures(found.hosting, address,
                           [this, resume, then, found](Result<int> n) mutable {
                               State* s2 = resume(static_cast<bool>(n));
                               if (!s2) return;
                               found.sharedLock = *n >= options_.throttle.lockFailures;
                               then(*s2, found);
                           });
    });
}

void Hub::onJoin(ConnId id, State& st, const signal::Msg& m) {
    if (st.role != Role::None || st.registering) {
        sendError(st, st.role == Role::Agent ? "an agent cannot join" : "already joined");
        return;
    }
    if (st.joining) {
        sendError(st, kRateLimited);
        return;
    }
    if (!registry_.available()) {
        slog::event(
            "join-refused",
            {{"conn", std::to_string(id)}, {"addr", st.address}, {"why", "registry unavailable"}});
        sendError(st, kUnavailable);
        return;
    }
    lookup(id, m, [this, id, m](State& s, const Lookup& found) { admitJoin(id, s, m, found); });
}

void Hub::admitJoin(ConnId id, State& st, const signal::Msg& m, const Lookup& found) {
    auto now = options_.steadyNow();
    auto slot = throttle_.arrive(st.address, found.hosting, now);
    if (!slot.refused && found.sharedLock) slot.refused = true;
    if (!slot.refused && slot.at > now && !options_.defer) slot.refused = true;
    if (slot.refused) {
        slog::event("join-refused",
                    {{"conn", std::to_string(id)}, {"addr", st.address}, {"why", "rate-limited"}});
        sendError(st, kRateLimited);
        return;
    }
    if (slot.at <= now) return evaluateJoin(id, st, m, found);
    st.joining = true;
    options_.defer(slot.at - now, [this, alive = std::weak_ptr<char>(alive_), id, m] {
        if (alive.expired()) return;
        State* s = find(id);
        if (!s || s->closing) return;
        s->joining = false;
        // The session may have come or gone while the join waited.
        lookup(id, m,
               [this, id, m](State& s2, const Lookup& again) { evaluateJoin(id, s2, m, again); });
    });
}

void Hub::settle(State& st, const std::string& hosting, JoinThrottle::Outcome o) {
    if (std::exchange(st.joinFound, false))
        throttle_.settleFound(st.address, hosting, o, options_.steadyNow());
    else
        throttle_.settle(st.address, hosting, o, options_.steadyNow());
    if (o == JoinThrottle::Outcome::WrongCredentials && !hosting.empty())
        registry_.countFailure(hosting, st.address);
}

void Hub::evaluateJoin(ConnId id, State& st, const signal::Msg& m, const Lookup& found) {
    std::string conn = std::to_string(id);
    auto now = options_.steadyNow();
    const std::string& hosting = found.hosting;
    using Outcome = JoinThrottle::Outcome;
    if (!hosting.empty() && (found.sharedLock || throttle_.lockedOut(hosting, st.address, now))) {
        settle(st, hosting, Outcome::NotAFailure);
        slog::event("join-refused",
                    {{"conn", conn}, {"addr", st.address}, {"why", "rate-limited"}});
        sendError(st, kRateLimited);
        return;
    }
    const auto& dev = found.dev;
    bool remote = dev && dev->instance != registry_.instance();
    State* agent = dev && !remote ? localAgent(*dev) : nullptr;
    if (!dev || (!remote && !agent)) return denyJoin(id, st, hosting, Outcome::NoSession, "");
    if (remote) {
        // The password is checked here against the shared hash; the agent's
        // instance, which alone holds the two-factor secret, checks the code.
        if (dev->hosting && !passwordMatches(dev->password, m.Password))
            return denyJoin(id, st, hosting, Outcome::WrongCredentials, "");
        return askRemote(id, st, m, *dev);
    }
    // The two-factor secret is the one this instance holds for the agent.
    Device checked = *dev;
    checked.totpSecret = agent->totpSecret;
    if (!credentialsMatch(checked, m.Password, m.Totp, unixNow()))
        return denyJoin(id, st, hosting, Outcome::WrongCredentials, "");
    if (agent->peer) return refuseBusy(id, st, hosting);
    if (!dev->hosting || agent->totpSecret.empty()) return pairLocal(id, st, found);
    // Each time step's code lets one viewer in, once.
    auto step = totpStepOf(agent->totpSecret, m.Totp, unixNow());
    if (!step) return denyJoin(id, st, hosting, Outcome::WrongCredentials, "code used before");
    st.joining = true;
    devices_.claimTotpStep(
        dev->session, *step,
        [this, alive = std::weak_ptr<char>(alive_), id, found](Result<bool> claimed) {
            if (alive.expired()) return;
            State* s = find(id);
            if (!s || s->closing) return;
            s->joining = false;
            if (!claimed) {
                settle(*s, found.hosting, Outcome::NotAFailure);
                slog::event("join-refused", {{"conn", std::to_string(id)},
                                             {"addr", s->address},
                                             {"why", "device store unavailable"}});
                return sendError(*s, kUnavailable);
            }
            if (!*claimed)
                return denyJoin(id, *s, found.hosting, Outcome::WrongCredentials,
                                "code used before");
            pairLocal(id, *s, found);
        });
}

void Hub::denyJoin(ConnId id, State& st, const std::string& hosting, JoinThrottle::Outcome o,
                   std::string_view why) {
    settle(st, hosting, o);
    slog::event("join-denied", {{"conn", std::to_string(id)},
                                {"addr", st.address},
                                {"device", hosting},
                                {"why", std::string(why)}});
    sendError(st, kDenied);
}

void Hub::refuseBusy(ConnId id, State& st, const std::string& hosting) {
    settle(st, hosting, JoinThrottle::Outcome::NotAFailure);
    slog::event("join-refused",
                {{"conn", std::to_string(id)}, {"addr", st.address}, {"why", "busy"}});
    sendError(st, kBusy);
}

void Hub::pairLocal(ConnId id, State& st, const Lookup& found) {
    const Device& dev = *found.dev;
    // Again: the agent may have gone or been joined while the code was claimed.
    State* agent = localAgent(dev);
    if (!agent) return denyJoin(id, st, found.hosting, JoinThrottle::Outcome::NoSession, "");
    if (agent->peer) return refuseBusy(id, st, found.hosting);
    settle(st, found.hosting, JoinThrottle::Outcome::Admitted);
    st.role = Role::Viewer;
    st.peer = dev.agent;
    agent->peer = id;
    registry_.setBusy(dev.session, dev.agent, true);
    slog::event("join", {{"conn", std::to_string(id)},
                         {"addr", st.address},
                         {"agent", std::to_string(dev.agent)},
                         {"device", dev.hosting ? dev.session : std::string()}});
    signal::Msg joined = ofType("joined");
    joined.Name = dev.name;
    joined.Hosting = dev.hosting;
    st.conn->send(joined);
    sendType(dev.agent, "peer-joined");
}

void Hub::askRemote(ConnId id, State& st, const signal::Msg& m, const Device& dev) {
    uint64_t token = nextRemoteJoin_++;
    st.joining = true;
    st.remoteJoin = token;
    st.joinHosting = dev.hosting ? dev.session : std::string();
    // The session is online: the join no longer counts against the
    // tarpits while the agent's instance answers (a burst of joins would
    // otherwise pile up there as guesses do).
    throttle_.found(st.address, options_.steadyNow());
    st.joinFound = true;
    Envelope e;
    e.to = dev.agent;
    e.fromInstance = registry_.instance();
    e.from = id;
    e.msg = ofType("join");
    e.msg.Totp = m.Totp;
    registry_.post(dev.instance, e);
    if (!options_.defer) return;
    options_.defer(options_.remoteJoinTimeout,
                   [this, alive = std::weak_ptr<char>(alive_), id, token] {
                       if (alive.expired()) return;
                       State* s = find(id);
                       if (!s || s->remoteJoin != token) return;
                       s->joining = false;
                       s->remoteJoin = 0;
                       settle(*s, s->joinHosting, JoinThrottle::Outcome::NotAFailure);
                       slog::event("join-refused", {{"conn", std::to_string(id)},
                                                    {"addr", s->address},
                                                    {"why", "agent's instance did not answer"}});
                       sendError(*s, kUnavailable);
                   });
}

void Hub::reply(const Envelope& e, signal::Msg m) {
    Envelope r;
    r.to = e.from;
    r.fromInstance = registry_.instance();
    r.from = e.to;
    r.msg = std::move(m);
    registry_.post(e.fromInstance, r);
}

// A viewer of another instance asks to join an agent of this one.
void Hub::onRemoteJoin(const Envelope& e) {
    State* agent = find(e.to);
    // Connection numbers are never reused, and instance names are new at
    // every start: the number alone names the agent the record was for.
    if (!agent || agent->closing || agent->role != Role::Agent) return answerRemote(e, kNoSession);
    if (agent->peer) return answerRemote(e, kBusy);
    if (!agent->hosting || agent->totpSecret.empty()) return acceptRemote(e);
    auto step = totpStepOf(agent->totpSecret, e.msg.Totp, unixNow());
    if (!step) return answerRemote(e, kWrongCode);
    devices_.claimTotpStep(agent->session, *step,
                           [this, alive = std::weak_ptr<char>(alive_), e](Result<bool> claimed) {
                               if (alive.expired()) return;
                               if (!claimed) return answerRemote(e, kUnavailable);
                               if (!*claimed) return answerRemote(e, kWrongCode);
                               acceptRemote(e);
                           });
}

void Hub::answerRemote(const Envelope& e, std::string_view error) {
    signal::Msg m = ofType("error");
    m.Error = error;
    reply(e, m);
}

void Hub::acceptRemote(const Envelope& e) {
    // Again: the agent may have gone or been joined while the code was claimed.
    State* agent = find(e.to);
    if (!agent || agent->closing || agent->role != Role::Agent) return answerRemote(e, kNoSession);
    if (agent->peer) return answerRemote(e, kBusy);
    agent->peer = e.from;
    agent->peerInstance = e.fromInstance;
    registry_.setBusy(agent->session, e.to, true);
    signal::Msg joined = ofType("joined");
    joined.Name = agent->name;
    joined.Hosting = agent->hosting;
    reply(e, joined);
    agent->conn->send(ofType("peer-joined"));
}

void Hub::onRemoteJoinAnswer(const Envelope& e) {
    State* st = find(e.to);
    bool waiting = st && !st->closing && st->remoteJoin != 0 && st->role == Role::None;
    if (!waiting) {
        // Too late: the agent, told of a viewer, hears it gone.
        if (e.msg.Type == "joined") {
            Envelope back;
            back.to = e.from;
            back.fromInstance = registry_.instance();
            back.from = e.to;
            back.msg = ofType("peer-left");
            registry_.post(e.fromInstance, back);
        }
        return;
    }
    st->joining = false;
    st->remoteJoin = 0;
    std::string hosting = std::move(st->joinHosting);
    std::string conn = std::to_string(e.to);
    using Outcome = JoinThrottle::Outcome;
    if (e.msg.Type == "joined") {
        settle(*st, hosting, Outcome::Admitted);
        st->role = Role::Viewer;
        st->peer = e.from;
        st->peerInstance = e.fromInstance;
        slog::event("join", {{"conn", conn},
                             {"addr", st->address},
                             {"agent", std::to_string(e.from)},
                             {"instance", e.fromInstance},
                             {"device", hosting}});
        signal::Msg joined = ofType("joined");
        joined.Name = e.msg.Name;
        joined.Hosting = e.msg.Hosting;
        st->conn->send(joined);
        return;
    }
    if (e.msg.Error == kBusy) return refuseBusy(e.to, *st, hosting);
    if (e.msg.Error == kUnavailable) {
        settle(*st, hosting, Outcome::NotAFailure);
        slog::event("join-refused",
                    {{"conn", conn}, {"addr", st->address}, {"why", "device store unavailable"}});
        sendError(*st, kUnavailable);
        return;
    }
    bool wrong = e.msg.Error == kWrongCode;
    settle(*st, hosting, wrong ? Outcome::WrongCredentials : Outcome::NoSession);
    slog::event(
        "join-denied",
        {{"conn", conn}, {"addr", st->address}, {"device", hosting}, {"why", wrong ? "code" : ""}});
    sendError(*st, kDenied);
}

Hub::State* Hub::peerOf(const Envelope& e) {
    State* st = find(e.to);
    if (!st || st->peer != e.from || st->peerInstance != e.fromInstance) return nullptr;
    return st;
}

void Hub::onEnvelope(const Envelope& e) {
    const std::string& type = e.msg.Type;
    if (type == "join") return onRemoteJoin(e);
    if (type == "joined" || type == "error") return onRemoteJoinAnswer(e);
    if (type == "replaced") {
        State* st = find(e.to);
        if (!st || st->role != Role::Agent) return;
        if (st->peer) unpair(e.to, *st, "peer-left");
        dismiss(*st, kReplaced);
        st->role = Role::None;
        slog::event("replaced", {{"conn", std::to_string(e.to)}, {"instance", e.fromInstance}});
        return;
    }
    State* st = peerOf(e);
    if (!st) return;
    if (type == "offer" || type == "candidate" || type == "answer") {
        st->conn->send(e.msg);
    } else if (type == "peer-left" || type == "declined" || type == "unpair") {
        forgetPeer(*st);
        if (type != "unpair") st->conn->send(ofType(type));
    }
}

void Hub::onInstanceGone(const std::string& instance) {
    for (auto& [id, st] : conns_) {
        if (!st.peer || st.peerInstance != instance) continue;
        forgetPeer(st);
        st.conn->send(ofType("peer-left"));
    }
}

void Hub::toPeer(ConnId id, const State& st, const signal::Msg& m) {
    if (st.peerInstance.empty()) {
        if (State* p = find(st.peer)) p->conn->send(m);
        return;
    }
    Envelope e;
    e.to = st.peer;
    e.fromInstance = registry_.instance();
    e.from = id;
    e.msg = m;
    registry_.post(st.peerInstance, e);
}

void Hub::fromAgent(State& st, const signal::Msg& m) {
    if (!st.peer) return;
    if ((m.Type == "offer" || m.Type == "candidate") && !m.Payload.empty()) {
        signal::Msg out = ofType(m.Type);
        out.Payload = m.Payload;
        toPeer(st.id, st, out);
    } else if (m.Type == "bye") {
        slog::event("declined", {{"viewer", std::to_string(st.peer)}});
        unpair(st.id, st, "declined");
    }
}

void Hub::fromViewer(State& st, const signal::Msg& m) {
    if ((m.Type == "answer" || m.Type == "candidate") && !m.Payload.empty()) {
        signal::Msg out = ofType(m.Type);
        out.Payload = m.Payload;
        toPeer(st.id, st, out);
    } else if (m.Type == "leave") {
        unpair(st.id, st, "peer-left");
    }
}

void Hub::forgetPeer(State& st) {
    st.peer = 0;
    st.peerInstance.clear();
    if (st.role == Role::Viewer) st.role = Role::None;
    if (st.role == Role::Agent) registry_.setBusy(st.session, st.id, false);
}

void Hub::unpair(ConnId id, State& st, std::string_view tell) {
    ConnId other = st.peer;
    std::string otherInstance = st.peerInstance;
    forgetPeer(st);
    if (!otherInstance.empty()) {
        Envelope e;
        e.to = other;
        e.fromInstance = registry_.instance();
        e.from = id;
        e.msg = ofType(tell.empty() ? std::string_view("unpair") : tell);
        registry_.post(otherInstance, e);
        return;
    }
    State* o = find(other);
    if (!o) return;
    forgetPeer(*o);
    if (!tell.empty()) sendType(other, tell);
}

void Hub::onClose(ConnId id) {
    State* st = find(id);
    if (!st) return;
    if (st->peer) unpair(id, *st, "peer-left");
    if (st->role == Role::Agent) {
        registry_.remove(st->session, id);
        if (st->hosting) touchDevice(st->session, "");
        slog::event("agent-gone", {{"conn", std::to_string(id)},
                                   {"device", st->hosting ? st->session : std::string()}});
    }
    conns_.erase(id);
}

void Hub::devices(std::function<void(Result<std::vector<DeviceStatus>>)> done) {
    registry_.hostingDevices([this, alive = std::weak_ptr<char>(alive_),
                              done = std::move(done)](Result<std::vector<Device>> all) {
        if (alive.expired()) return;
        if (!all) return done(all.error());
        std::vector<DeviceStatus> out;
        for (const Device& d : *all) {
            if (d.instance == registry_.instance()) {
                State* a = localAgent(d);
                if (!a) continue;
                out.push_back({d.session, d.name, a->peer != 0});
            } else {
                out.push_back({d.session, d.name, d.busy});
            }
        }
        done(std::move(out));
    });
}

}  // namespace qr::server
