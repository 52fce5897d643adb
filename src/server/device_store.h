// What the server remembers of each hosting device beyond its connection:
// the record that lets a device ID be claimed only with its first password,
// even after a restart, and the last two-factor time step a viewer used.
//
// Behind this interface so that several server instances can share one
// store: local_device_store.h keeps the records of one instance in memory
// and, if asked, in a file; redis_device_store.h keeps them in the Redis
// that the instances share.
//
// Threads: calls come from the server's one I/O thread, and every completion
// runs there too. A store that has to wait completes later, never inside the
// call; the local one completes at once, inside the call. An error in a
// completion means the store could not be reached: nothing was decided.
#pragma once

#include <cstdint>
#include <functional>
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
    template <class T>
    using Done = std::function<void(Result<T>)>;

    virtual ~DeviceStore() = default;

    // The record of device `id`, nullopt when there is none.
    virtual void find(const std::string& id, Done<std::optional<DeviceRecord>> done) = 0;
    // Stores `record` (name, last seen) and true, unless a record of the same
    // ID holds another password hash: then nothing changes and false (a
    // registration elsewhere claimed the ID first). The stored two-factor
    // step only grows, so a put from an older read cannot reopen a used step.
    virtual void put(const DeviceRecord& record, Done<bool> done) = 0;
    // Claims a two-factor time step for the device: true when `step` is
    // later than every step claimed before, which it then becomes; false for
    // a step already used (or an earlier one), and for an unknown device.
    // One atomic check-and-set, so that instances sharing a store cannot both
    // accept the same code.
    virtual void claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) = 0;
    // Forgets the records last seen before `cutoff` (Unix seconds). A store
    // whose records expire by themselves has nothing to do.
    virtual void forgetUnseenSince(int64_t cutoff, std::function<void(Error)> done) = 0;
};

}  // namespace qr::server
