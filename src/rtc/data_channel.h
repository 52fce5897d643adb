// The data-channel side of the WebRTC layer, as the rest of the agent sees it.
//
// Threads: every callback runs on the connection's callback thread, never
// while one of the layer's locks is held, and never after the owning peer
// connection's close() has returned. Messages of one channel are delivered
// one at a time, in order. send*() may be called from any thread at once;
// the bytes are copied before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::rtc {

enum class ChannelState { Connecting, Open, Closing, Closed };

struct Message {
    std::string data;
    bool binary = false;
};

class DataChannel {
  public:
    virtual ~DataChannel() = default;

    virtual std::string label() const = 0;

    // Queue one message. Fails when the channel is not open, when the
    // message is larger than the remote's maximum message size (0 means no
    // limit), or when the transport has failed.
    virtual Error sendText(std::string_view text) = 0;
    virtual Error sendBinary(std::string_view bytes) = 0;
    // sendBinary of bytes the channel takes over: queued as they are,
    // without the copy that sendBinary makes.
    virtual Error sendOwnedBinary(std::string&& bytes) { return sendBinary(bytes); }

    // Bytes accepted by send*() and not yet taken by the transport.
    virtual uint64_t bufferedAmount() const = 0;
    // The back-pressure signal: cb runs once, as soon as bufferedAmount() is
    // at or below `threshold` (at once when it already is), or when the
    // channel closes (its queue is dropped then). Several may wait at once.
    // cb runs on the callback thread; on a channel whose connection has
    // finished closing, there is none left, and cb runs at once on the
    // calling thread instead. Register with no lock held that cb takes.
    virtual void onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) = 0;
    virtual ChannelState readyState() const = 0;
    // The remote's maximum message size (65,536 when it announced none; 0 = no limit).
    virtual uint64_t maxMessageSize() const = 0;

    // Install before the channel can open (i.e. before the answer is set).
    virtual void onOpen(std::function<void()> cb) = 0;
    // Fires exactly once, whoever closed the channel.
    virtual void onClose(std::function<void()> cb) = 0;
    virtual void onMessage(std::function<void(const Message&)> cb) = 0;

    virtual void close() = 0;

    // The SCTP stream id, once the answer has fixed it (even when this side
    // is the DTLS client, odd when it is the server).
    virtual std::optional<uint16_t> id() const { return std::nullopt; }
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace qr::rtc
