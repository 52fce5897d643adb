// Where the server keeps the agents that are online: one record per session
// identity (a one-off access code or a hosting device ID), owned by the
// connection that registered it, on the server instance that holds that
// connection.
//
// The in-memory registry (memory_registry.h) serves a single instance; the
// Redis one (redis_registry.h) lets several instances share their records,
// carries messages between them and keeps the failed-join counts they share.
//
// Threads: calls come from the server's one I/O thread, and every completion
// runs there too, never inside the call that started it for an
// implementation that has to wait (the in-memory one completes at once,
// inside the call). A completion may find the connection it was for gone.
// An implementation need not lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/password_hash.h"
#include "signal/msg.h"

namespace qr::server {

// A connection of one server instance; 0 is none.
using ConnId = uint64_t;

struct Device {
    std::string session;  // access code or device ID
    bool hosting = false;
    std::string name;       // hosting: the device name
    PasswordHash password;  // hosting: the salted hash of its fixed password
    // Hosting with two-factor codes: the Base32 secret. Held only by the
    // instance the agent is connected to, and only while it is.
    std::string totpSecret;
    std::string instance;  // the instance holding the agent (Registry::instance())
    ConnId agent = 0;      // the connection that registered it, on that instance
    bool busy = false;     // a viewer is connected to it
};

// A message from a connection of one instance to a connection of another.
struct Envelope {
    ConnId to = 0;
    std::string fromInstance;
    ConnId from = 0;
    signal::Msg msg;
};

class Registry {
  public:
    template <class T>
    using Done = std::function<void(Result<T>)>;

    virtual ~Registry() = default;

    // This instance's name among those sharing the registry ("" for one alone).
    virtual const std::string& instance() const = 0;
    // Whether the shared store can be reached; new joins and registrations
    // wait for it.
    virtual bool available() const = 0;

    // The session's record, nullopt when it is not online; an error when
    // the store cannot be reached.
    virtual void find(const std::string& session, Done<std::optional<Device>> done) = 0;
    // Inserts the record, replacing any with the same session. The record's
    // instance is this one.
    virtual void put(const Device& device, std::function<void(Error)> done) = 0;
    // Removes the session's record if `agent` of this instance still owns it
    // (a replaced registration must not remove its successor).
    virtual void remove(const std::string& session, ConnId agent) = 0;
    // Marks whether a viewer is connected to the record `agent` owns.
    virtual void setBusy(const std::string& session, ConnId agent, bool busy) = 0;
    // Every hosting record of every instance, ordered by session.
    virtual void hostingDevices(Done<std::vector<Device>> done) = 0;

    // Failed joins of a hosting session from one address, as counted by all
    // instances together within the lock-out window. The in-memory registry
    // counts nothing (the hub's own throttle covers one instance) and
    // answers 0.
    virtual void failures(const std::string& session, const std::string& address,
                          Done<int> done) = 0;
    virtual void countFailure(const std::string& session, const std::string& address) = 0;

    // Sends an envelope to a connection of another instance; lost if that
    // instance is gone.
    virtual void post(const std::string& instance, const Envelope& envelope) = 0;
    struct Events {
        // An envelope for a connection of this instance.
        std::function<void(const Envelope&)> envelope;
        // An instance that was posted to or heard from is gone.
        std::function<void(const std::string& instance)> instanceGone;
        // The shared store is reachable again after an outage, and may have
        // lost what it held (a Redis without persistence that restarted).
        std::function<void()> reconnected;
    };
    virtual void setEvents(Events events) = 0;
};

}  // namespace qr::server
