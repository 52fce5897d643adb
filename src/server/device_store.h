// What the server remembers of each hosting device beyond its connection:
// the record that lets a device ID be claimed only with its first password,
// even after a restart, and the last two-factor time step a viewer used.
//
// Behind this interface so that several server instances can share one
// store; local_device_store.h keeps the records of one instance in memory and,
// if asked, in a file. Calls come from the server's one I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/password_hash.h"

namespace qr::server {

struct DeviceRecord {
    std::string id;  // the device ID (its hosting session)
    std::string name;
    PasswordHash password;
    int64_t lastSeen = 0;   // Unix seconds of the last registration or departure
    uint64_t totpStep = 0;  // the last time step whose code admitted a viewer (0: none)
};

class DeviceStore {
  public:
    virtual ~DeviceStore() = default;
    virtual std::optional<DeviceRecord> find(const std::string& id) = 0;
    // Inserts or replaces the record of `record.id`. An error means the
    // record is held but was not written through (it is still in force).
    virtual Error put(const DeviceRecord& record) = 0;
    // Claims a two-factor time step for the device: true when `step` is
    // later than every step claimed before, which it then becomes; false for
    // a step already used (or an earlier one), and for an unknown device.
    // One atomic check-and-set, so that instances sharing a store cannot both
    // accept the same code.
    virtual bool claimTotpStep(const std::string& id, uint64_t step) = 0;
    // Forgets the records last seen before `cutoff` (Unix seconds).
    virtual Error forgetUnseenSince(int64_t cutoff) = 0;
};

}  // namespace qr::server
