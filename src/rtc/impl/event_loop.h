// A GLib main context with a thread of its own that runs it: a serial
// executor, so the state it owns needs no locks. A peer connection has two,
// its control thread and its I/O thread (rtc/impl/threads.h).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "rtc/impl/batch_queue.h"

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;
using guint = unsigned int;

namespace qr::rtc {

// Drops GLib's references; with unique_ptr, the one owner of each.
struct GlibUnref {
    void operator()(GMainContext* p) const;
    void operator()(GMainLoop* p) const;
};

class EventLoop {
  public:
    // Starts the thread, named `name` (at most 15 bytes, e.g. "qr-rtc-ctl").
    explicit EventLoop(std::string_view name);
    // Stops and joins the thread if stop() was not called.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    GMainContext* context() const { return ctx_.get(); }
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // On the loop thread, or the loop has ended (its state then belongs to
    // the thread that stopped it). For QR_ASSERT_ON.
    bool isCurrent() const { return onLoopThread() || exited_.load(std::memory_order_acquire); }

    // Runs fn on the loop thread soon; thread-safe. Dropped once stopped.
    // A task that throws is a bug of this layer: the exception is logged
    // with the loop's name, and the loop goes on with the next task.
    void post(std::function<void()> fn);
    // Runs fn on the loop thread and waits for it (inline when called there).
    // Returns false, without running it, once the loop has stopped.
    bool invoke(const std::function<void()>& fn);
    // A one-shot timer on the loop thread; returns its source id (for cancel).
    guint after(unsigned ms, std::function<void()> fn);
    void cancel(guint id);

    // Quits the loop and joins the thread; tasks not yet run never run. Not
    // from the loop thread. Idempotent.
    void stop();

  private:
    void run();
    void scheduleDrain();
    void drainTasks();
    void runGuarded(const std::function<void()>& fn) const;

    const std::string name_;
    std::unique_ptr<GMainContext, GlibUnref> ctx_;
    std::unique_ptr<GMainLoop, GlibUnref> loop_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> exited_{false};
    std::mutex stopMutex_;
    BatchQueue<std::deque<std::function<void()>>> tasks_;
    std::thread thread_;
};

}  // namespace qr::rtc
