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
// An agent and its viewer may be connected to different server instances
// that share a registry: what one sends the other then goes as an Envelope
// through the registry, and the agent's instance has the last word on a
// join (whether the agent is free, and its two-factor code).
//
// Threads: every call comes from the server's one I/O thread, and so do the
// registry's and the device store's completions; nothing here locks. Conn::send and Conn::close
// only queue work on that thread.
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
    // How long a join waits for the answer of the agent's instance.
    std::chrono::milliseconds remoteJoinTimeout{5000};
};

// Texts of the "error" messages.
inline constexpr std::string_view kDenied = "access denied";
inline constexpr std::string_view kRateLimited = "too many failed attempts, try again later";
inline constexpr std::string_view kBusy = "busy: another viewer is connected";
inline constexpr std::string_view kReplaced = "replaced by a newer registration";
inline constexpr std::string_view kOnline = "session already online";
inline constexpr std::string_view kTaken = "device ID registered with another password";
inline constexpr std::string_view kUnavailable = "service unavailable, try again";

class Hub {
  public:
    // `devices` holds the records of hosting devices, online or not.
    Hub(Registry& registry, DeviceStore& devices, HubOptions options);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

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
    // The hosting agents online on every instance.
    void devices(std::function<void(Result<std::vector<DeviceStatus>>)> done);

  private:
    enum class Role { None, Agent, Viewer };
    struct State {
        ConnId id = 0;
        std::shared_ptr<Conn> conn;
        std::string address;
        Role role = Role::None;
        std::string session;  // agent: its registered session
        bool hosting = false;
        std::string name;          // agent: its device name
        std::string totpSecret;    // hosting agent: its two-factor secret, while online
        PasswordHash password;     // hosting agent: its device record's password hash
        ConnId peer = 0;           // the paired agent or viewer
        std::string peerInstance;  // the peer's instance when not this one
        bool closing = false;      // closed by us: what it still sends is ignored
        bool joining = false;      // a join waits (tarpit, registry, store or remote answer)
        bool registering = false;  // a registration waits for the registry or the store
        uint64_t remoteJoin = 0;   // the remote join waited for (0: none)
        std::string joinHosting;   // that join's hosting session
        bool joinFound = false;    // that join's slots freed (JoinThrottle::found)
    };
    // What a join found in the registry.
    struct Lookup {
        std::optional<Device> dev;
        std::string hosting;  // the hosting session it names when online, else ""
        bool sharedLock = false;
    };

    void onRegister(ConnId id, State& st, const signal::Msg& m);
    // The registration's session as online now, in the registry.
    void findOnline(ConnId id, const signal::Msg& m);
    void onRegisterFound(ConnId id, const signal::Msg& m, std::optional<Device> old);
    void onRegisterClaimed(ConnId id, const signal::Msg& m, const std::optional<Device>& old,
                           const std::optional<PasswordHash>& hash);
    void onRegisterPut(ConnId id, const signal::Msg& m, const PasswordHash& hash, const Error& err);
    void refuseRegister(ConnId id, State& st, const signal::Msg& m, std::string_view why);
    void refuseTaken(ConnId id, State& st, const signal::Msg& m);
    // Claims the device ID of a hosting registration in the device store;
    // `then` gets the password hash of its record when it may, with the
    // connection still there. Refuses it (and says so) when not.
    void claimDevice(ConnId id, State& st, const signal::Msg& m,
                     std::function<void(const PasswordHash&)> then);
    void touchDevice(const std::string& id, const std::string& name);
    // Writes the records of this instance's hosting agents whole: they are
    // seen now, and a store that lost them has them again.
    void rewriteDevices();
    void expireDevices();
    void onJoin(ConnId id, State& st, const signal::Msg& m);
    // Finds the session and its shared failure count; `then` runs with the
    // connection's state when it is still there.
    void lookup(ConnId id, const signal::Msg& m, std::function<void(State&, const Lookup&)> then);
    void admitJoin(ConnId id, State& st, const signal::Msg& m, const Lookup& found);
    void evaluateJoin(ConnId id, State& st, const signal::Msg& m, const Lookup& found);
    void denyJoin(ConnId id, State& st, const std::string& hosting, JoinThrottle::Outcome o,
                  std::string_view why);
    void refuseBusy(ConnId id, State& st, const std::string& hosting);
    // Pairs the viewer with the local agent `found` names, if still free.
    void pairLocal(ConnId id, State& st, const Lookup& found);
    void askRemote(ConnId id, State& st, const signal::Msg& m, const Device& dev);
    void settle(State& st, const std::string& hosting, JoinThrottle::Outcome o);
    // Whether the agent that `dev` names is a live agent of this instance.
    State* localAgent(const Device& dev);
    void fromAgent(State& st, const signal::Msg& m);
    void fromViewer(State& st, const signal::Msg& m);
    // To the peer of `st`, here or on its instance.
    void toPeer(ConnId id, const State& st, const signal::Msg& m);
    void onEnvelope(const Envelope& e);
    void onRemoteJoin(const Envelope& e);
    void answerRemote(const Envelope& e, std::string_view error);
    void acceptRemote(const Envelope& e);
    void onRemoteJoinAnswer(const Envelope& e);
    void onInstanceGone(const std::string& instance);
    // The state of `e.to` when `e` comes from its peer.
    State* peerOf(const Envelope& e);
    void reply(const Envelope& e, signal::Msg m);
    // Ends a pairing; the other side hears `tell` (when not empty).
    void unpair(ConnId id, State& st, std::string_view tell);
    // Forgets the peer of `st` (whose side has ended it).
    void forgetPeer(State& st);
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
    uint64_t nextRemoteJoin_ = 1;
};

}  // namespace qr::server
