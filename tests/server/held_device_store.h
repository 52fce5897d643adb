// A device store for hub tests that answers like a remote one: over the
// local store, but with every call held until the test releases it (the
// call itself runs then, so calls held together see each other's effects
// in order), or failing as if the store could not be reached.
#pragma once

#include <deque>
#include <functional>

#include "server/local_device_store.h"

namespace qr::server::test {

class HeldDeviceStore final : public DeviceStore {
  public:
    LocalDeviceStore local;
    bool hold = false;  // queue each call until released
    bool down = false;  // each call, when it runs, fails

    void find(const std::string& id, Done<std::optional<DeviceRecord>> done) override {
        run([this, id, done = std::move(done)] {
            if (down) return done(Error("store down"));
            local.find(id, done);
        });
    }
    void put(const DeviceRecord& record, Done<bool> done) override {
        run([this, record, done = std::move(done)] {
            if (down) return done(Error("store down"));
            local.put(record, done);
        });
    }
    void claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) override {
        run([this, id, step, done = std::move(done)] {
            if (down) return done(Error("store down"));
            local.claimTotpStep(id, step, done);
        });
    }
    void forgetUnseenSince(int64_t cutoff, std::function<void(Error)> done) override {
        run([this, cutoff, done = std::move(done)] {
            if (down) return done(Error("store down"));
            local.forgetUnseenSince(cutoff, done);
        });
    }

    size_t held() const { return queue_.size(); }
    // Runs the held calls in order, and those they make, until none is left.
    void releaseAll() {
        while (!queue_.empty()) {
            auto op = std::move(queue_.front());
            queue_.pop_front();
            op();
        }
    }

  private:
    void run(std::function<void()> op) {
        if (hold)
            queue_.push_back(std::move(op));
        else
            op();
    }
    std::deque<std::function<void()>> queue_;
};

}  // namespace qr::server::test
