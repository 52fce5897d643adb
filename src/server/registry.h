// Where the server keeps the agents that are online: one record per session
// identity (a one-off access code or a hosting device ID), owned by the
// connection that registered it.
//
// Behind this interface so that several server instances can later share
// one store; the in-memory one (memory_registry.h) serves a single instance.
// Calls come from the server's one I/O thread; an implementation need not
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qr::server {

// A connection of this server instance; 0 is none.
using ConnId = uint64_t;

struct Device {
    std::string session;  // access code or device ID
    bool hosting = false;
    std::string name;        // hosting: the device name
    std::string password;    // hosting: the fixed password
    std::string totpSecret;  // hosting with two-factor codes: Base32 secret
    ConnId agent = 0;        // the connection that registered it
};

class Registry {
  public:
    virtual ~Registry() = default;
    virtual std::optional<Device> find(const std::string& session) = 0;
    // Inserts the record, replacing any with the same session.
    virtual void put(const Device& device) = 0;
    // Removes the session's record if `agent` still owns it (a replaced
    // registration must not remove its successor).
    virtual void remove(const std::string& session, ConnId agent) = 0;
    // Every hosting record, ordered by session.
    virtual std::vector<Device> hostingDevices() = 0;
};

}  // namespace qr::server
