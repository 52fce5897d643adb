#include "rtc/impl/link_transport.h"

#include <openssl/rand.h>

#include <memory>

#include "rtc/impl/threads.h"

namespace qr::rtc {
namespace {

std::string randomToken(size_t n) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::string bytes(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
    for (char& c : bytes) c = kChars[static_cast<unsigned char>(c) % 64];
    return bytes;
}

}  // namespace

LinkTransport::LinkTransport(EventLoop& io, Listener* listener, std::shared_ptr<DatagramLink> link)
    : io_(io),
      listener_(listener),
      link_(std::move(link)),
      ufrag_(randomToken(8)),
      pwd_(randomToken(24)) {
    // The deliveries hop to the I/O thread; posted tasks die with the loop,
    // and stop() removes the receiver before this object goes.
    link_->setReceiver({
        [this](const uint8_t* data, size_t len) {
            auto bytes = std::make_shared<std::string>(reinterpret_cast<const char*>(data), len);
            io_.post([this, bytes] {
                if (stopped_ || failed_) return;
                listener_->onIcePacket(reinterpret_cast<const uint8_t*>(bytes->data()),
                                       bytes->size());
            });
        },
        [this] {
            io_.post([this] {
                if (stopped_) return;
                failed_ = true;
                setState(State::Failed);
            });
        },
    });
}

LinkTransport::~LinkTransport() { stop(); }

void LinkTransport::gather(const std::vector<IceServer>&) {
    io_.post([this] {
        if (!stopped_) listener_->onGatheringDone();
    });
}

Error LinkTransport::setRemoteCredentials(const std::string&, const std::string&) {
    if (stopped_) return Error("link: closed");
    io_.post([this] {
        if (!stopped_ && !failed_) setState(State::Connected);
    });
    return {};
}

Error LinkTransport::addRemoteCandidate(const std::string&) { return {}; }

bool LinkTransport::send(const uint8_t* data, size_t len) {
    return !stopped_ && link_->send(data, len);
}

void LinkTransport::stop() {
    if (stopped_.exchange(true)) return;
    link_->setReceiver({});
}

void LinkTransport::setState(State s) {
    QR_ASSERT_ON(io_);
    if (s == state_) return;
    state_ = s;
    listener_->onIceState(s);
}

}  // namespace qr::rtc
