#include "server/hub.h"

#include <ctime>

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
      throttle_(options_.throttle) {}

ConnId Hub::attach(std::shared_ptr<Conn> conn, std::string address) {
    ConnId id = nextId_++;
    State st;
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

void Hub::onRegister(ConnId id, State& st, const signal::Msg& m) {
    auto refuse = [&](std::string_view why) {
        slog::event("register-refused", {{"conn", std::to_string(id)},
                                         {"addr", st.address},
                                         {"device", m.Hosting ? m.Session : std::string()},
                                         {"why", std::string(why)}});
        dismiss(st, why);
    };
    if (st.role != Role::None) return refuse("unexpected register");
    if (!validSession(m.Session)) return refuse("bad session");
    expireDevices();
    if (m.Hosting && m.Password.empty()) return refuse("a hosting registration needs a password");
    // A one-off code never stands in for a known hosting device ID: viewers
    // would be let in there without the device's password.
    if (!m.Hosting && devices_.find(m.Session)) return refuse(kTaken);

    State* prev = nullptr;
    if (auto old = registry_.find(m.Session)) {
        prev = find(old->agent);
        if (prev && prev->role != Role::Agent) prev = nullptr;
        // A hosting session is taken over only by whoever proves its
        // password; a one-off code goes to the newest registration.
        if (prev && old->hosting && !(m.Hosting && secretEqual(old->password, m.Password))) {
            if (m.Hosting)
                throttle_.registrationFailed(m.Session, st.address, options_.steadyNow());
            return refuse(kOnline);
        }
    }
    if (m.Hosting && !claimDevice(id, st, m)) return;
    if (prev) {
        ConnId prevId = registry_.find(m.Session)->agent;
        if (prev->peer) unpair(*prev, "peer-left");
        dismiss(*prev, kReplaced);
        prev->role = Role::None;
        slog::event("replaced", {{"conn", std::to_string(prevId)}, {"by", std::to_string(id)}});
    }

    Device d;
    d.session = m.Session;
    d.hosting = m.Hosting;
    d.name = m.Name;
    d.password = m.Password;
    d.totpSecret = m.TotpSecret;
    d.agent = id;
    registry_.put(d);
    st.role = Role::Agent;
    st.session = m.Session;
    st.hosting = m.Hosting;
    // One-off access codes are credentials and stay out of the log; a
    // hosting device ID is what operators look for there.
    slog::event("register", {{"conn", std::to_string(id)},
                             {"addr", st.address},
                             {"mode", m.Hosting ? "hosting" : "one-off"},
                             {"device", m.Hosting ? m.Session : std::string()},
                             {"name", m.Name},
                             {"2fa", m.TotpSecret.empty() ? "no" : "yes"}});
    sendType(id, "registered");
}

bool Hub::claimDevice(ConnId id, State& st, const signal::Msg& m) {
    auto now = options_.steadyNow();
    auto refuse = [&](std::string_view why) {
        slog::event("register-refused", {{"conn", std::to_string(id)},
                                         {"addr", st.address},
                                         {"device", m.Session},
                                         {"why", std::string(why)}});
        dismiss(st, why);
        return false;
    };
    // Checked before the password is hashed, so that guessing it by
    // registering costs as much as guessing it by joining.
    if (throttle_.lockedOut(m.Session, st.address, now)) return refuse(kRateLimited);
    auto rec = devices_.find(m.Session);
    if (rec && !passwordMatches(rec->password, m.Password)) {
        throttle_.registrationFailed(m.Session, st.address, now);
        return refuse(kTaken);
    }
    DeviceRecord r;
    if (rec) {
        r = *rec;
    } else {
        r.id = m.Session;
        r.password = hashPassword(m.Password);
    }
    r.name = m.Name;
    r.lastSeen = unixNow();
    if (Error err = devices_.put(r))
        slog::event("state-write-failed", {{"device", m.Session}, {"why", err.text()}});
    return true;
}

// Records that are seen again now: at registration and at departure, and
// every so often while online, so that an agent online for longer than the
// TTL keeps its record.
void Hub::touchDevice(const std::string& id, const std::string& name) {
    auto rec = devices_.find(id);
    if (!rec) return;
    rec->lastSeen = unixNow();
    if (!name.empty()) rec->name = name;
    if (Error err = devices_.put(*rec))
        slog::event("state-write-failed", {{"device", id}, {"why", err.text()}});
}

void Hub::expireDevices() {
    int64_t now = unixNow();
    if (lastExpiry_ != 0 && now - lastExpiry_ < 3600) return;
    lastExpiry_ = now;
    for (const Device& d : registry_.hostingDevices()) {
        State* a = find(d.agent);
        if (a && a->role == Role::Agent) touchDevice(d.session, d.name);
    }
    if (Error err = devices_.forgetUnseenSince(now - options_.deviceTtl.count()))
        slog::event("state-write-failed", {{"why", err.text()}});
}

std::string Hub::onlineHosting(const std::string& session) {
    auto dev = registry_.find(session);
    if (!dev || !dev->hosting) return {};
    State* agent = find(dev->agent);
    return agent && agent->role == Role::Agent ? session : std::string();
}

void Hub::onJoin(ConnId id, State& st, const signal::Msg& m) {
    std::string conn = std::to_string(id);
    if (st.role != Role::None) {
        sendError(st, st.role == Role::Agent ? "an agent cannot join" : "already joined");
        return;
    }
    auto now = options_.steadyNow();
    if (st.joining) {
        sendError(st, kRateLimited);
        return;
    }
    auto slot = throttle_.arrive(st.address, onlineHosting(m.Session), now);
    if (!slot.refused && slot.at > now && !options_.defer) slot.refused = true;
    if (slot.refused) {
        slog::event("join-refused",
                    {{"conn", conn}, {"addr", st.address}, {"why", "rate-limited"}});
        sendError(st, kRateLimited);
        return;
    }
    if (slot.at <= now) return evaluateJoin(id, m);
    st.joining = true;
    options_.defer(slot.at - now, [this, alive = std::weak_ptr<char>(alive_), id, m] {
        if (alive.expired()) return;
        State* s = find(id);
        if (!s || s->closing) return;
        s->joining = false;
        evaluateJoin(id, m);
    });
}

void Hub::evaluateJoin(ConnId id, const signal::Msg& m) {
    State& st = *find(id);
    std::string conn = std::to_string(id);
    auto now = options_.steadyNow();
    std::string hosting = onlineHosting(m.Session);
    using Outcome = JoinThrottle::Outcome;
    auto settle = [&](Outcome o) { throttle_.settle(st.address, hosting, o, now); };
    if (!hosting.empty() && throttle_.lockedOut(hosting, st.address, now)) {
        settle(Outcome::NotAFailure);
        slog::event("join-refused",
                    {{"conn", conn}, {"addr", st.address}, {"why", "rate-limited"}});
        sendError(st, kRateLimited);
        return;
    }
    auto dev = registry_.find(m.Session);
    State* agent = dev ? find(dev->agent) : nullptr;
    auto deny = [&](Outcome o, std::string_view why) {
        settle(o);
        slog::event(
            "join-denied",
            {{"conn", conn}, {"addr", st.address}, {"device", hosting}, {"why", std::string(why)}});
        sendError(st, kDenied);
    };
    if (!dev || !agent || agent->role != Role::Agent) return deny(Outcome::NoSession, "");
    if (!credentialsMatch(*dev, m.Password, m.Totp, unixNow()))
        return deny(Outcome::WrongCredentials, "");
    if (agent->peer) {
        settle(Outcome::NotAFailure);
        slog::event("join-refused", {{"conn", conn}, {"addr", st.address}, {"why", "busy"}});
        sendError(st, kBusy);
        return;
    }
    // Each time step's code lets one viewer in, once.
    if (dev->hosting && !dev->totpSecret.empty()) {
        auto step = totpStepOf(dev->totpSecret, m.Totp, unixNow());
        if (!step || !devices_.claimTotpStep(dev->session, *step))
            return deny(Outcome::WrongCredentials, "code used before");
    }
    settle(Outcome::Admitted);
    st.role = Role::Viewer;
    st.peer = dev->agent;
    agent->peer = id;
    slog::event("join", {{"conn", conn},
                         {"addr", st.address},
                         {"agent", std::to_string(dev->agent)},
                         {"device", dev->hosting ? dev->session : std::string()}});
    signal::Msg joined = ofType("joined");
    joined.Name = dev->name;
    joined.Hosting = dev->hosting;
    st.conn->send(joined);
    sendType(dev->agent, "peer-joined");
}

void Hub::fromAgent(State& st, const signal::Msg& m) {
    if (!st.peer) return;
    if ((m.Type == "offer" || m.Type == "candidate") && !m.Payload.empty()) {
        signal::Msg out = ofType(m.Type);
        out.Payload = m.Payload;
        if (State* v = find(st.peer)) v->conn->send(out);
    } else if (m.Type == "bye") {
        slog::event("declined", {{"viewer", std::to_string(st.peer)}});
        unpair(st, "declined");
    }
}

void Hub::fromViewer(State& st, const signal::Msg& m) {
    if ((m.Type == "answer" || m.Type == "candidate") && !m.Payload.empty()) {
        signal::Msg out = ofType(m.Type);
        out.Payload = m.Payload;
        if (State* a = find(st.peer)) a->conn->send(out);
    } else if (m.Type == "leave") {
        unpair(st, "peer-left");
    }
}

void Hub::unpair(State& st, std::string_view tell) {
    ConnId other = st.peer;
    st.peer = 0;
    if (st.role == Role::Viewer) st.role = Role::None;
    State* o = find(other);
    if (!o) return;
    o->peer = 0;
    if (o->role == Role::Viewer) o->role = Role::None;
    if (!tell.empty()) sendType(other, tell);
}

void Hub::onClose(ConnId id) {
    State* st = find(id);
    if (!st) return;
    if (st->peer) unpair(*st, "peer-left");
    if (st->role == Role::Agent) {
        registry_.remove(st->session, id);
        if (st->hosting) touchDevice(st->session, "");
        slog::event("agent-gone", {{"conn", std::to_string(id)},
                                   {"device", st->hosting ? st->session : std::string()}});
    }
    conns_.erase(id);
}

std::vector<Hub::DeviceStatus> Hub::devices() {
    std::vector<DeviceStatus> out;
    for (const Device& d : registry_.hostingDevices()) {
        State* a = find(d.agent);
        if (!a || a->role != Role::Agent) continue;
        out.push_back({d.session, d.name, a->peer != 0});
    }
    return out;
}

}  // namespace qr::server
