#include "rtc/impl/callback_queue.h"

#include <latch>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"

namespace qr::rtc {
namespace {

void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::printf("warning: rtc: exception in a callback: {}", e.what());
    } catch (...) {
        log::line("warning: rtc: exception in a callback");
    }
}

}  // namespace

// The owner of the threads of queues that were destroyed from inside their
// own callbacks: each such thread ends as soon as that callback returns.
// Ended ones are joined whenever a queue is made or destroyed on another
// thread; what is left is joined when the process exits.
class CallbackQueue::Reaper {
  public:
    ~Reaper() {
        for (auto& e : threads_) e.thread.join();
    }

    void add(std::thread t, std::shared_ptr<State> st) {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads_.push_back({std::move(t), std::move(st)});
    }

    void joinEnded() {
        std::vector<Entry> ended;
        {
            std::lock_guard<std::mutex> lock(threadsMutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->state->ended.load(std::memory_order_acquire)) {
                    ended.push_back(std::move(*it));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Past the end of run(): these joins return at once.
        for (auto& e : ended) e.thread.join();
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        return threads_.size();
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<State> state;
    };
    std::mutex threadsMutex_;
    std::vector<Entry> threads_;
};

CallbackQueue::Reaper& CallbackQueue::reaper() {
    static Reaper r;
    return r;
}

size_t CallbackQueue::threadsAwaitingJoin() { return reaper().size(); }

CallbackQueue::CallbackQueue() : st_(std::make_shared<State>()) {
    reaper().joinEnded();
    // Named before anything can be posted to it.
    std::latch named(1);
    thread_ = std::thread([st = st_, &named] {
        setThreadName("qr-rtc-cb");
        named.count_down();
        run(st);
    });
    named.wait();
}

CallbackQueue::~CallbackQueue() {
    finish({});
    if (!thread_.joinable()) return;
    if (onThread()) {
        reaper().add(std::move(thread_), st_);
        return;
    }
    thread_.join();
    reaper().joinEnded();
}

void CallbackQueue::run(std::shared_ptr<State> st) {
    struct Ended {
        State& st;
        ~Ended() { st.ended.store(true, std::memory_order_release); }
    } ended{*st};
    std::unique_lock<std::mutex> lock(st->m);
    for (;;) {
        st->cv.wait(lock, [&] { return !st->tasks.empty() || st->quit; });
        if (st->tasks.empty()) return;
        auto fn = std::move(st->tasks.front());
        st->tasks.pop_front();
        lock.unlock();
        runGuarded(fn);
        fn = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

void CallbackQueue::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(st_->m);
        if (st_->finishing) return;
        st_->tasks.push_back(std::move(fn));
    }
    st_->cv.notify_one();
}

bool CallbackQueue::onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void CallbackQueue::finish(std::vector<std::function<void()>> last) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(st_->m);
        if (st_->finishing) return;
        st_->finishing = true;
        dropped.swap(st_->tasks);
        if (!onThread()) {
            for (auto& fn : last) st_->tasks.push_back(std::move(fn));
            last.clear();
        }
        st_->quit = true;
    }
    st_->cv.notify_one();
    dropped.clear();  // their captures are released here, outside the lock
    if (onThread()) {
        for (auto& fn : last) runGuarded(fn);
        return;
    }
    std::lock_guard<std::mutex> lock(finishMutex_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace qr::rtc
