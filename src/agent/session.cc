// The signaling session loop: run and send.
#include <exception>

#include "agent/agent.h"
#include "base/log.h"
#include "signal/msg.h"
#include "totp/totp.h"

namespace qr::agent {

Error Agent::send(const signal::Msg& m) {
    try {
        std::lock_guard lock(mu);
        if (!ws) return Error("no ws connection");
        return ws->writeText(signal::encodeMsg(m));
    } catch (const std::exception& e) {
        return Error(std::string("send: ") + e.what());
    }
}

StopPtr Agent::currentStop() {
    std::lock_guard lock(mu);
    return stop;
}

Error Agent::run() {
    try {
        std::string addr = signal::toWS(serverBase) + "/ws";
        auto conn = dial ? dial(addr) : net::dialWebSocket(addr);
        if (!conn) return Error::wrap("dial signaling", conn.error());
        std::shared_ptr<net::WebSocket> c = *conn;
        {
            std::lock_guard lock(mu);
            ws = c;
            // The previous signal was normally raised and replaced by the
            // teardown that ended the last session.
            stop = StopSignal::make();
        }
        struct Closer {
            net::WebSocket& c;
            ~Closer() { c.close(); }
        } closer{*c};

        signal::Msg reg;
        reg.Type = "register";
        reg.Session = session;
        reg.Password = password;
        reg.Name = name;
        reg.Hosting = hosting;
        reg.TotpSecret = totpSecret;
        if (!totpSecret.empty()) reg.Totp = totp::Now(totpSecret);
        if (auto err = send(reg)) return err;
        return readLoop(*c);
    } catch (const std::exception& e) {
        return Error(std::string("session: ") + e.what());
    } catch (...) {
        return Error("session: unknown failure");
    }
}

Error Agent::readLoop(net::WebSocket& conn) {
    for (;;) {
        auto data = conn.read();
        if (!data) {
            teardownPC();
            return Error::wrap("ws read", data.error());
        }
        auto m = signal::decodeMsg(*data);
        if (!m) {
            teardownPC();
            return Error::wrap("ws read", m.error());
        }
        const std::string& type = m->Type;
        if (type == "error") {
            teardownPC();
            return Error("server error: " + m->Error);
        } else if (type == "answer") {
            onAnswer(m->Payload.text());
        } else if (type == "candidate") {
            onCandidate(m->Payload.text());
        } else if (type == "peer-left") {
            log::line("viewer left — tearing down");
            teardownPC();
            statuswin::State(win, "waiting");
        } else if (type == "registered") {
            log::line("registered, waiting for viewer…");
        } else if (type == "peer-joined") {
            onPeerJoined();
        }
    }
}

}  // namespace qr::agent
