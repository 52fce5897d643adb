// The shell runner: the daily audit file, the command slots and the tasks
// that answer requests.
//
// Every command request that reaches the shell channel leaves one JSON line
// in "audit-YYYY-MM-DD.jsonl" (the local date) in the state directory, and
// no command runs unless that file is open. The day's file is opened at
// start-up and again whenever a check or a record finds the local date
// changed (there is no timer), or finds no file open.
//
// Threads: every method may be called from any thread. One lock guards the
// open file and its day; it is held while rotating and while writing one
// record (one write(2) per line, so lines never mix) and never while
// anything else is called. Taking and giving back a slot needs no lock.
// The runner outlives every request task: its destructor waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/task_set.h"
#include "base/unique_fd.h"

namespace qr::shell {

inline constexpr int kCommandSlots = 4;

class ShellRunner {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // One of the command slots, given back when it goes away.
    class Slot {
      public:
        Slot(Slot&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (sem_) sem_->release();
        }

      private:
        friend class ShellRunner;
        explicit Slot(std::counting_semaphore<kCommandSlots>* sem) : sem_(sem) {}
        std::counting_semaphore<kCommandSlots>* sem_;
    };

    // Use newShellRunner.
    ShellRunner(std::string dir, WallClock clock);
    ShellRunner(const ShellRunner&) = delete;
    ShellRunner& operator=(const ShellRunner&) = delete;

    // Takes a slot without waiting; nullopt when all are taken.
    std::optional<Slot> trySlot();

    // Makes the open file the one of t's local date (takes the lock).
    void rotateAudit(std::chrono::system_clock::time_point t);
    // True when an audit file is open after rotating to the current time.
    bool auditable();
    // Writes one record; false when no audit file could be opened.
    bool audit(std::string_view cmd, int64_t code, std::chrono::nanoseconds elapsed,
               std::string_view err);

    // Runs one request on a task of its own; false when none could be made.
    // The task may use this runner: it is joined before the runner goes.
    bool startRequest(std::function<void()> fn) {
        return requests_.start("qr-shell", [fn = std::move(fn)](const std::stop_token&) { fn(); });
    }
    // Blocks until every request started so far has been answered.
    void waitForRequests() { requests_.waitAll(); }

    const std::string& dir() const { return dir_; }
    // The audit file of a local date given as YYYY-MM-DD.
    std::string auditPath(std::string_view day) const;

  private:
    void rotateLocked(std::chrono::system_clock::time_point t);

    std::counting_semaphore<kCommandSlots> sem_{kCommandSlots};
    const std::string dir_;
    const WallClock clock_;

    std::mutex auditMutex_;  // guards auditLog_ and auditDay_, always set or empty together
    UniqueFd auditLog_;
    std::string auditDay_;

    // Last, so it is destroyed (and its tasks joined; they do not look at
    // the stop request) before everything above.
    TaskSet requests_;
};

// Creates `dir` and its missing parents (0700; a failure shows up as the
// open failure), then opens the day's audit file. `clock` defaults to the
// system clock; tests pass their own.
std::shared_ptr<ShellRunner> newShellRunner(std::string dir, ShellRunner::WallClock clock = {});

// The local date of t as YYYY-MM-DD.
std::string localDay(std::chrono::system_clock::time_point t);
// The local time of t as YYYY-MM-DDTHH:MM:SS followed by Z for a zero
// offset, else +hh:mm or -hh:mm.
std::string localTimestamp(std::chrono::system_clock::time_point t);

}  // namespace qr::shell
