#include "rtc/testing/memory_link.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace qr::rtc {

struct MemoryLink::Shared {
    struct Delivery {
        int to;
        bool down;  // a link-down notice instead of a datagram
        std::string bytes;
    };
    using Clock = std::chrono::steady_clock;

    explicit Shared(LinkFaults f)
        : faults(f), random(f.seed), shapers{LinkShaper(f.bottleneck), LinkShaper(f.bottleneck)} {}

    static int64_t micros(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

    // Called with `mutex` held.
    void queue(Clock::time_point at, Delivery d) {
        deliveries.emplace(std::make_pair(at, order++), std::move(d));
        wake.notify_one();
    }

    bool send(int from, const uint8_t* data, size_t len) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return false;
        uint64_t index = stats.sent++;
        if (stats.failed) return false;
        if (faults.failAt && index >= *faults.failAt) {
            stats.failed = true;
            auto now = Clock::now();
            queue(now, {0, true, {}});
            queue(now, {1, true, {}});
            return false;
        }
        std::uniform_real_distribution<double> p(0, 1);
        if (p(random) < faults.loss) {
            ++stats.lost;
            return true;  // a datagram link may lose datagrams
        }
        auto at = Clock::now();
        if (auto arrival = shapers[from].admit(len, micros(at))) {
            at = Clock::time_point(std::chrono::microseconds(*arrival));
        } else {
            ++stats.queueDropped;
            return true;
        }
        if (p(random) < faults.reorder) {
            ++stats.reordered;
            at += faults.reorderDelay;
        }
        std::string bytes(reinterpret_cast<const char*>(data), len);
        if (p(random) < faults.duplicate) {
            ++stats.duplicated;
            queue(at, {1 - from, false, bytes});
        }
        queue(at, {1 - from, false, std::move(bytes)});
        return true;
    }

    void run(const std::stop_token& stop) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop.stop_requested()) {
            if (deliveries.empty()) {
                wake.wait(lock, stop, [&] { return !deliveries.empty(); });
                continue;
            }
            auto first = deliveries.begin();
            if (first->first.first > Clock::now()) {
                // Until it is due, or an earlier one comes.
                auto key = first->first;
                wake.wait_until(lock, stop, key.first, [&] {
                    return deliveries.empty() || deliveries.begin()->first != key;
                });
                continue;
            }
            Delivery d = std::move(first->second);
            deliveries.erase(first);
            lock.unlock();
            deliver(d);
            lock.lock();
        }
    }

    void deliver(const Delivery& d) {
        // Held across the call, so that removing a receiver waits for a
        // delivery in progress; receivers only hand the datagram on.
        std::lock_guard<std::mutex> lock(receiverMutex[d.to]);
        const DatagramLink::Receiver& r = receivers[d.to];
        if (d.down) {
            if (r.down) r.down();
        } else if (r.datagram) {
            r.datagram(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size());
        }
    }

    void setReceiver(int end, DatagramLink::Receiver r) {
        std::lock_guard<std::mutex> lock(receiverMutex[end]);
        receivers[end] = std::move(r);
    }

    const LinkFaults faults;
    std::mutex mutex;  // guards everything below but the receivers
    std::condition_variable_any wake;
    std::mt19937 random;
    std::map<std::pair<Clock::time_point, uint64_t>, Delivery> deliveries;
    uint64_t order = 0;
    MemoryLink::Stats stats;
    bool stopped = false;
    LinkShaper shapers[2];  // by sending end

    std::mutex receiverMutex[2];  // each guards its receiver
    DatagramLink::Receiver receivers[2];
};

namespace {

class End final : public DatagramLink {
  public:
    End(std::shared_ptr<MemoryLink::Shared> s, int i) : shared_(std::move(s)), index_(i) {}
    ~End() override { shared_->setReceiver(index_, {}); }
    void setReceiver(Receiver r) override { shared_->setReceiver(index_, std::move(r)); }
    bool send(const uint8_t* data, size_t len) override { return shared_->send(index_, data, len); }

  private:
    std::shared_ptr<MemoryLink::Shared> shared_;
    int index_;
};

}  // namespace

MemoryLink::MemoryLink(LinkFaults faults) : shared_(std::make_shared<Shared>(faults)) {
    ends_[0] = std::make_shared<End>(shared_, 0);
    ends_[1] = std::make_shared<End>(shared_, 1);
    thread_ = std::jthread([s = shared_](const std::stop_token& stop) {
        setThreadName("qr-memlink");
        s->run(stop);
    });
}

MemoryLink::~MemoryLink() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopped = true;
    }
    thread_.request_stop();
    thread_.join();
}

std::shared_ptr<DatagramLink> MemoryLink::end(int i) const { return ends_[i == 0 ? 0 : 1]; }

void MemoryLink::setRate(int64_t bps) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (LinkShaper& s : shared_->shapers) s.setRate(bps);
}

MemoryLink::Stats MemoryLink::stats() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stats;
}

}  // namespace qr::rtc
