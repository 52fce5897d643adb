#include "rtc/impl/event_loop.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/thread_name.h"

namespace qr::rtc {
namespace {

struct Task {
    const EventLoop* loop;
    std::function<void()> fn;
};

void freeTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void GlibUnref::operator()(GMainContext* p) const { g_main_context_unref(p); }
void GlibUnref::operator()(GMainLoop* p) const { g_main_loop_unref(p); }

EventLoop::EventLoop(std::string_view name)
    : name_(name),
      ctx_(g_main_context_new()),
      loop_(g_main_loop_new(ctx_.get(), FALSE)),
      tasks_([this] { scheduleDrain(); }) {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    thread_ = std::thread([&, this] {
        setThreadName(name_);
        g_main_context_push_thread_default(ctx_.get());
        {
            // Notified under the lock: the waiter's cv lives on its stack.
            std::lock_guard<std::mutex> lock(m);
            running = true;
            cv.notify_one();
        }
        run();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running; });
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::run() {
    g_main_loop_run(loop_.get());
    g_main_context_pop_thread_default(ctx_.get());
    exited_.store(true, std::memory_order_release);
}

void EventLoop::post(std::function<void()> fn) {
    if (stopped_.load(std::memory_order_acquire)) return;
    tasks_.add([&](std::deque<std::function<void()>>& tasks) { tasks.push_back(std::move(fn)); });
}

void EventLoop::scheduleDrain() {
    // One idle source per batch of tasks rather than one per task.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer self) {
            static_cast<EventLoop*>(self)->drainTasks();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(src, ctx_.get());
    g_source_unref(src);
}

void EventLoop::drainTasks() {
    // A batch of its own: a task may iterate the context (ICE does, to
    // release its relays), which can drain again inside this drain.
    std::deque<std::function<void()>> batch;
    tasks_.take(batch);
    for (auto& fn : batch) {
        runGuarded(fn);
        fn = nullptr;  // release its captures before the next runs
    }
}

void EventLoop::runGuarded(const std::function<void()>& fn) const {
    // No exception may leave the loop thread: the loop must go on for the
    // other tasks, and the bug must not go unseen.
    try {
        fn();
    } catch (const std::exception& e) {
        log::printf("warning: rtc: {}: a task ended with an exception: {}", name_, e.what());
    } catch (...) {
        log::printf("warning: rtc: {}: a task ended with an exception", name_);
    }
}

bool EventLoop::invoke(const std::function<void()>& fn) {
    if (onLoopThread()) {
        fn();
        return true;
    }
    if (stopped_.load(std::memory_order_acquire)) return false;
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<Wait>();
    bool ran = false;
    post([&fn, w, &ran] {
        fn();
        ran = true;
        {
            std::lock_guard<std::mutex> lock(w->m);
            w->done = true;
        }
        w->cv.notify_one();
    });
    // A task that is dropped because the loop stopped meanwhile is freed
    // without running; the waiter then learns it from the stopped flag.
    std::unique_lock<std::mutex> lock(w->m);
    while (!w->done) {
        if (w->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return w->done; })) break;
        if (exited_.load(std::memory_order_acquire)) return w->done;
    }
    return ran;
}

guint EventLoop::after(unsigned ms, std::function<void()> fn) {
    if (stopped_.load(std::memory_order_acquire)) return 0;
    GSource* src = g_timeout_source_new(ms);
    g_source_set_callback(
        src,
        [](gpointer data) {
            auto* t = static_cast<Task*>(data);
            t->loop->runGuarded(t->fn);
            return G_SOURCE_REMOVE;
        },
        new Task{this, std::move(fn)}, freeTask);
    guint id = g_source_attach(src, ctx_.get());
    g_source_unref(src);
    return id;
}

void EventLoop::cancel(guint id) {
    if (id == 0) return;
    if (GSource* src = g_main_context_find_source_by_id(ctx_.get(), id)) g_source_destroy(src);
}

void EventLoop::stop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopped_.store(true, std::memory_order_release);
    g_main_loop_quit(loop_.get());
    g_main_context_wakeup(ctx_.get());
    if (thread_.joinable()) thread_.join();
    // Sources still attached (tasks that will never run, timers) are freed
    // with the context, without running.
}

}  // namespace qr::rtc
