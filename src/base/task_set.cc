#include "base/task_set.h"

#include <system_error>
#include <utility>

namespace qr {

bool TaskSet::start(std::function<void(std::stop_token)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread t;
    try {
        t = std::jthread([fn = std::move(fn), done](const std::stop_token& stop) {
            try {
                fn(stop);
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
