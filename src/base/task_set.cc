#include "base/task_set.h"

#include <system_error>

namespace qr {

bool TaskSet::start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
        t = std::thread([fn = std::move(fn), done] {
            try {
                fn();
            } catch (...) {
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard lock(tasksMutex_);
    joinFinishedLocked();
    tasks_.push_back({std::move(t), std::move(done)});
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

void TaskSet::waitAll() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lock(tasksMutex_);
            all.swap(tasks_);
        }
        if (all.empty()) return;
        for (auto& t : all) t.thread.join();
    }
}

}  // namespace qr
