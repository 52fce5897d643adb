// Threads that run to completion on their own, with one owner that joins
// them: finished ones at the next start, the rest in waitAll() or the
// destructor.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qr {

class TaskSet {
  public:
    TaskSet() = default;
    ~TaskSet() { waitAll(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Runs fn on a new thread; false when no thread could be made. An
    // exception leaving fn is swallowed (it must not end the process).
    bool start(std::function<void()> fn);
    // Blocks until every task started so far has ended.
    void waitAll();

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedLocked();

    std::mutex tasksMutex_;  // guards tasks_
    std::list<Task> tasks_;
};

}  // namespace qr
