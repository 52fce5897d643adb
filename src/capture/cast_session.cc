#include "capture/cast_session.h"

#include <fmt/core.h>

#include <algorithm>

#include "capture/pipewire_stream.h"

namespace qr::capture {

namespace {
constexpr uint32_t kKeyLeftShift = 42;  // linux/input-event-codes.h
}

CastSession::CastSession() = default;

CastSession::~CastSession() { closeStreams(); }

void CastSession::closeStreams() { streams_.clear(); }

Error CastSession::openStreams(const std::function<Result<UniqueFd>()>& connect,
                               std::chrono::steady_clock::time_point deadline,
                               const std::string& what) {
    for (const Monitor& m : monitors_) {
        auto fd = connect();
        if (!fd) return Error::wrap(what, fd.error());
        auto stream = PipeWireStream::open(std::move(*fd), m.node);
        if (!stream) return Error::wrap(what, stream.error());
        streams_.push_back(std::move(*stream));
    }
    if (takesInput()) primeKeyboard();
    for (auto& stream : streams_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        FramePtr first = stream->waitFirstFrame(std::max(left, std::chrono::milliseconds(0)));
        if (stream->ended()) return Error(what + ": " + stream->endReason());
        if (!first)
            return Error(fmt::format("{}: no frame in time (stream {})", what, stream->state()));
    }
    return {};
}

void CastSession::primeKeyboard() {
    for (bool pressed : {true, false}) keyboardKeycode(kKeyLeftShift, pressed);
}

FramePtr CastSession::latest(size_t i) const {
    return i < streams_.size() ? streams_[i]->latest() : nullptr;
}

uint64_t CastSession::frames(size_t i) const {
    return i < streams_.size() ? streams_[i]->frames() : 0;
}

bool CastSession::ended() const {
    return std::any_of(streams_.begin(), streams_.end(), [](auto& s) { return s->ended(); });
}

std::string CastSession::endReason() const {
    for (const auto& s : streams_)
        if (s->ended()) return s->endReason();
    return {};
}

}  // namespace qr::capture
