// The device records of one server instance: in memory, and with a path
// also in a file that survives restarts.
//
// The file is one JSON object, {"devices":[{"id":..,"name":..,"salt":..,
// "hash":..,"iterations":..,"lastSeen":..,"totpStep":..}]}, written whole at
// every change: to FILE.tmp beside it (mode 0600), flushed to disk, then
// renamed over it, so a crash leaves the old file or the new one. A write
// that fails is logged ("state-write-failed") and the record still holds in
// memory. Every call completes at once, inside the call.
#pragma once

#include <map>
#include <memory>

#include "server/device_store.h"

namespace qr::server {

class LocalDeviceStore final : public DeviceStore {
  public:
    // Memory only.
    LocalDeviceStore() = default;
    // Reads the records of `path`; a missing file is an empty store. Fails
    // for a file that cannot be read or does not decode (a symbolic link is
    // not followed), so that a damaged file never silently frees every
    // device ID.
    static Result<std::unique_ptr<LocalDeviceStore>> open(const std::string& path);

    void find(const std::string& id, Done<std::optional<DeviceRecord>> done) override;
    void put(const DeviceRecord& record, Done<bool> done) override;
    void claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) override;
    void forgetUnseenSince(int64_t cutoff, std::function<void(Error)> done) override;

    // The record of `id` as held now (for tests).
    std::optional<DeviceRecord> peek(const std::string& id) const;

  private:
    Error save();

    std::string path_;  // empty: memory only
    std::map<std::string, DeviceRecord> records_;
};

}  // namespace qr::server
