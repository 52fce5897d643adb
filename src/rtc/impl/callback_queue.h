// The callback thread of one peer connection (rtc/impl/threads.h): its
// candidate, state and data-channel callbacks run here one at a time, in the
// order they were posted, so messages of a channel arrive in order and the
// control and I/O threads never wait for application code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qr::rtc {

// Its thread is named "qr-rtc-cb".
class CallbackQueue {
  public:
    CallbackQueue();
    // finish({}) if not done; joins the thread. When the last owner lets go
    // from inside one of the queue's own callbacks, the thread cannot join
    // itself: it ends once that callback returns, and is joined then by the
    // next queue made or destroyed on another thread, or at exit.
    ~CallbackQueue();
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    // Queues fn; dropped once finish() has begun.
    void post(std::function<void()> fn);
    bool onThread() const;

    // Threads of queues destroyed from inside their own callbacks and not
    // joined yet (for tests).
    static size_t threadsAwaitingJoin();

    // Drops every queued task, runs `last` in order, and ends the thread.
    // From another thread: waits for the task that is running and for
    // `last`, then joins. From the queue's own thread (inside a callback):
    // runs `last` inline and the thread ends when that callback returns.
    // Later calls do nothing.
    void finish(std::vector<std::function<void()>> last);

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool finishing = false;          // no more posts
        bool quit = false;               // the thread ends once tasks is empty
        std::atomic<bool> ended{false};  // run() has returned
    };
    class Reaper;
    static Reaper& reaper();
    static void run(std::shared_ptr<State> st);

    std::shared_ptr<State> st_;
    std::thread thread_;
    std::mutex finishMutex_;
};

}  // namespace qr::rtc
