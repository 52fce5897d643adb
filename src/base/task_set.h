// Threads with one owner: finished ones are joined at the next start, the
// rest are waited for in waitAll(), or asked to stop and joined in stopAll()
// and the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qr {

class TaskSet {
  public:
    TaskSet() = default;
    ~TaskSet() { stopAll(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Runs fn on a new thread named `name` (at most 15 bytes are kept);
    // false when no thread could be made. An exception leaving fn must not
    // end the process: it is logged with the task's name and the task ends.
    bool start(std::string name, std::function<void(std::stop_token)> fn);
    // The same for a task that does not look at the stop request.
    bool start(std::string name, std::function<void()> fn) {
        return start(std::move(name), [f = std::move(fn)](const std::stop_token&) { f(); });
    }
    // Blocks until every task started so far has ended by itself.
    void waitAll();
    // Asks every task to stop and joins them.
    void stopAll();

  private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedLocked();
    std::list<Task> takeAll();

    std::mutex tasksMutex_;  // guards tasks_
    std::list<Task> tasks_;
};

}  // namespace qr
