#include "rtc/impl/data_channel_impl.h"

#include <fmt/core.h>

#include <algorithm>

#include "rtc/impl/channel_table.h"
#include "rtc/impl/dcep.h"
#include "rtc/impl/sctp_transport.h"

namespace qr::rtc {

DataChannelImpl::DataChannelImpl(std::shared_ptr<ChannelLink> link, std::string label,
                                 std::string protocol)
    : label_(std::move(label)), protocol_(std::move(protocol)), link_(std::move(link)) {}

Error DataChannelImpl::sendText(std::string_view text) {
    return send(text.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString, text);
}

Error DataChannelImpl::sendBinary(std::string_view bytes) {
    return send(bytes.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary, bytes);
}

Error DataChannelImpl::sendOwnedBinary(std::string&& bytes) {
    uint32_t ppid = bytes.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary;
    return sendOwned(ppid, std::move(bytes));
}

Error DataChannelImpl::checkSend(size_t size) const {
    if (readyState() != ChannelState::Open)
        return Error(fmt::format("data channel {:?} is not open", label_));
    uint64_t max = maxMessageSize();
    if (max != 0 && size > max)
        return Error(fmt::format(
            "message of {} bytes exceeds the remote maximum message size of {}", size, max));
    if (size > SctpTransport::kSendBuffer)
        return Error(fmt::format("message of {} bytes exceeds the send buffer of {}", size,
                                 SctpTransport::kSendBuffer));
    return {};
}

Error DataChannelImpl::send(uint32_t ppid, std::string_view bytes) {
    if (Error e = checkSend(bytes.size())) return e;
    return sendOwned(ppid, std::string(bytes));
}

Error DataChannelImpl::sendOwned(uint32_t ppid, std::string bytes) {
    if (Error e = checkSend(bytes.size())) return e;
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (!link_->table) return Error("peer connection closed");
    return link_->table->enqueue(*this, ppid, std::move(bytes));
}

void DataChannelImpl::onOpen(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onOpen_ = std::move(cb);
}

void DataChannelImpl::onClose(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onClose_ = std::move(cb);
}

void DataChannelImpl::onMessage(std::function<void(const Message&)> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onMessage_ = std::move(cb);
}

void DataChannelImpl::close() {
    ChannelState s = state_.load();
    while (s == ChannelState::Connecting || s == ChannelState::Open) {
        if (state_.compare_exchange_weak(s, ChannelState::Closing)) {
            std::lock_guard<std::mutex> lock(link_->mutex);
            if (link_->table) link_->table->requestClose(shared_from_this());
            return;
        }
    }
}

void DataChannelImpl::onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) {
    if (!cb) return;
    {
        std::unique_lock<std::mutex> lock(lowMutex_);
        if (lowFinal_) {
            lock.unlock();
            cb();
            return;
        }
        lowWaiters_.push_back({threshold, std::move(cb)});
        if (!lowWaiting_ || threshold > lowMax_) lowMax_ = threshold;
        lowWaiting_ = true;
    }
    if (!lowDue()) return;  // the pump posts it when the queue drains
    std::lock_guard<std::mutex> lock(link_->mutex);
    // Detached: the closing connection runs what is left (finalizeLow()).
    if (link_->table) link_->table->postLow(shared_from_this());
}

bool DataChannelImpl::lowDue() const {
    return lowWaiting_.load() && buffered_.load() <= lowMax_.load();
}

bool DataChannelImpl::finalizeLow() {
    std::lock_guard<std::mutex> lock(lowMutex_);
    lowFinal_ = true;
    return !lowWaiters_.empty();
}

void DataChannelImpl::runLowWaiters() {
    lowScheduled_ = false;
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(lowMutex_);
        bool all = lowFinal_ || state_.load() == ChannelState::Closed;
        uint64_t amount = buffered_.load();
        uint64_t max = 0;
        std::vector<LowWaiter> left;
        for (auto& w : lowWaiters_) {
            if (all || w.threshold >= amount) {
                due.push_back(std::move(w.cb));
            } else {
                max = std::max(max, w.threshold);
                left.push_back(std::move(w));
            }
        }
        lowWaiters_.swap(left);
        lowMax_ = max;
        lowWaiting_ = !lowWaiters_.empty();
    }
    for (auto& cb : due) cb();
}

std::optional<uint16_t> DataChannelImpl::id() const {
    int id = publicId_.load();
    if (id < 0) return std::nullopt;
    return static_cast<uint16_t>(id);
}

void DataChannelImpl::fireOpen() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = onOpen_;
    }
    if (cb && state_.load() == ChannelState::Open) cb();
}

void DataChannelImpl::fireMessage(const Message& m) {
    std::function<void(const Message&)> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = onMessage_;
    }
    if (cb) cb(m);
}

void DataChannelImpl::fireClose() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = std::move(onClose_);
        // Nothing fires after close: dropping the callbacks also breaks the
        // cycles of callbacks that hold their own channel.
        onOpen_ = nullptr;
        onMessage_ = nullptr;
        onClose_ = nullptr;
    }
    if (cb) cb();
}

}  // namespace qr::rtc
