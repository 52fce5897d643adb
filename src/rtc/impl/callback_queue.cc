#include "rtc/impl/callback_queue.h"

#include "base/log.h"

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

CallbackQueue::CallbackQueue() : st_(std::make_shared<State>()) { thread_ = std::thread(run, st_); }

CallbackQueue::~CallbackQueue() {
    finish({});
    if (thread_.joinable()) {
        if (onThread())
            thread_.detach();  // the thread holds its own State and ends after this callback
        else
            thread_.join();
    }
}

void CallbackQueue::run(std::shared_ptr<State> st) {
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
