// One signaling session: dial, register, read and dispatch.
#include <exception>

#include "agent/agent.h"
#include "base/log.h"
#include "signal/msg.h"
#include "totp/totp.h"

namespace qr::agent {

signal::Msg Agent::registration() const {
    signal::Msg reg;
    reg.Type = "register";
    reg.Session = config_.accessCode;
    reg.Password = config_.password;
    reg.Name = config_.name;
    reg.Hosting = config_.hosting;
    reg.TotpSecret = config_.totpSecret;
    if (!config_.totpSecret.empty()) reg.Totp = totp::Now(config_.totpSecret);
    return reg;
}

Error Agent::run() {
    try {
        auto conn = signaling_.connect(signal::toWS(config_.serverBase) + "/ws");
        if (!conn) return Error::wrap("dial signaling", conn.error());
        std::shared_ptr<net::WebSocket> c = *conn;
        // The previous signal was normally raised and replaced by the
        // teardown that ended the last session.
        viewer_.renewStop();
        struct Closer {
            net::WebSocket& c;
            ~Closer() { c.close(); }
        } closer{*c};

        if (auto err = send(registration())) return err;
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
            statuswin::State(win_, "waiting");
        } else if (type == "registered") {
            log::line("registered, waiting for viewer…");
        } else if (type == "peer-joined") {
            onPeerJoined();
        }
    }
}

}  // namespace qr::agent
