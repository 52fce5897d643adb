#include "base/task_set.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace qr {

namespace {

// Runs one task on its own thread; what escapes it is logged, never rethrown.
void runTask(const std::string& name, const std::function<void(std::stop_token)>& fn,
             const std::stop_token& stop) {
    setThreadName(name);
    try {
        fn(stop);
    } catch (const std::exception& e) {
        log::printf("task {} ended by an exception: {}", name, text::logSafe(e.what()));
    } catch (...) {
        log::printf("task {} ended by an exception of unknown type", name);
    }
}

}  // namespace

bool TaskSet::start(std::string name, std::function<void(std::stop_token)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread is made under the lock, so that a waitAll() that comes
    // after anything the new task did (its first output, say) finds it in
    // the list: made first and added after, it could run, be seen and be
    // missed by a waitAll() in between.
    std::lock_guard lock(tasksMutex_);
    joinFinishedLocked();
    try {
        tasks_.push_back({std::jthread([name = std::move(name), fn = std::move(fn),
                                        done](const std::stop_token& stop) {
                              runTask(name, fn, stop);
                              done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Joining a thread that has set `done` only waits for its last instructions.
void TaskSet::joinFinishedLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

std::list<TaskSet::Task> TaskSet::takeAll() {
    std::lock_guard lock(tasksMutex_);
    return std::exchange(tasks_, {});
}

void TaskSet::waitAll() {
    for (auto all = takeAll(); !all.empty(); all = takeAll())
        for (auto& t : all) t.thread.join();
}

void TaskSet::stopAll() {
    for (auto all = takeAll(); !all.empty(); all = takeAll()) {
        for (auto& t : all) t.thread.request_stop();
        for (auto& t : all) t.thread.join();
    }
}

}  // namespace qr
