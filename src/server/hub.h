// The signaling hub: which connection is an agent, which a viewer, who is
// paired with whom, and what goes from one to the other.
//
// Agents speak the agent's fixed protocol ("register", then "offer",
// "candidate" and "bye"; they hear "registered", "error", "peer-joined",
// "answer", "candidate" and "peer-left"). Viewers "join" a session with its
// credentials and hear "joined", "declined", "error", "offer", "candidate"
// and "peer-left"; they send "answer", "candidate" and "leave". README.md
// describes the viewer's side.
//
// Threads: every call comes from the server's one I/O thread; nothing here
// locks. Conn::send and Conn::close only queue work on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/admission.h"
#include "server/device_store.h"
#include "server/join_throttle.h"
#include "server/registry.h"
#include "signal/msg.h"

namespace qr::server {

// One WebSocket connection as the hub sees it.
class Conn {
  public:
    virtual ~Conn() = default;
    // Queues one message.
    virtual void send(const signal::Msg& m) = 0;
    // Closes after the queued messages have gone out.
    virtual void close() = 0;
};

struct HubOptions {
    // How fast joins may be tried (join_throttle.h).
    JoinThrottleConfig throttle;
    std::function<SteadyClock::time_point()> steadyNow = [] { return SteadyClock::now(); };
    std::function<int64_t()> unixNow;  // empty: the system clock
    // Runs `task` on the hub's thread after `delay` (a join held in a
    // tarpit). Empty: joins that would wait are refused instead.
    std::function<void(SteadyClock::duration delay, std::function<void()> task)> defer;
    // Device records unseen for this long are forgotten.
    std::chrono::seconds deviceTtl{std::chrono::hours(24 * 30)};
};

// Texts of the "error" messages.
inline constexpr std::string_view kDenied = "access denied";
inline constexpr std::string_view kRateLimited = "too many failed attempts, try again later";
inline constexpr std::string_view kBusy = "busy: another viewer is connected";
inline constexpr std::string_view kReplaced = "replaced by a newer registration";
inline constexpr std::string_view kOnline = "session already online";
inline constexpr std::string_view kTaken = "device ID registered with another password";

class Hub {
  public:
    // `devices` holds the records of hosting devices, online or not.
    Hub(Registry& registry, DeviceStore& devices, HubOptions options);

    // A new connection from `address` (the peer's IP, the key of the
    // per-address limit).
    ConnId attach(std::shared_ptr<Conn> conn, std::string address);
    // One text message received on the connection.
    void onMessage(ConnId id, std::string_view text);
    // The connection has ended; its partner is told.
    void onClose(ConnId id);

    struct DeviceStatus {
        std::string session;
        std::string name;
        bool busy = false;
    };
    // The hosting agents online.
    std::vector<DeviceStatus> devices();

  private:
    enum class Role { None, Agent, Viewer };
    struct State {
        std::shared_ptr<Conn> conn;
        std::string address;
        Role role = Role::None;
        std::string session;  // agent: its registered session
        bool hosting = false;
        ConnId peer = 0;       // the paired agent or viewer
        bool closing = false;  // closed by us: what it still sends is ignored
        bool joining = false;  // a join waits in the tarpit
    };

    void onRegister(ConnId id, State& st, const signal::Msg& m);
    // Whether a hosting registration may claim its device ID; refuses it
    // (and says so) when not.
    bool claimDevice(ConnId id, State& st, const signal::Msg& m);
    void touchDevice(const std::string& id, const std::string& name);
    void expireDevices();
    void onJoin(ConnId id, State& st, const signal::Msg& m);
    void evaluateJoin(ConnId id, const signal::Msg& m);
    // The hosting session `session` names when its agent is online, else "".
    std::string onlineHosting(const std::string& session);
    void fromAgent(State& st, const signal::Msg& m);
    void fromViewer(State& st, const signal::Msg& m);
    // Ends a pairing; the other side hears `tell` (when not empty).
    void unpair(State& st, std::string_view tell);
    void sendType(ConnId id, std::string_view type);
    void sendError(const State& st, std::string_view text);
    // Sends an error and closes the connection.
    void dismiss(State& st, std::string_view text);
    State* find(ConnId id);
    int64_t unixNow() const;

    Registry& registry_;
    DeviceStore& devices_;
    HubOptions options_;
    JoinThrottle throttle_;
    int64_t lastExpiry_ = 0;
    // Deferred joins hold a weak copy: none runs once the hub is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::map<ConnId, State> conns_;
    ConnId nextId_ = 1;
};

}  // namespace qr::server
