#include "video/ffmpeg_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qr::video {
namespace {

enum class Wait { Readable, Stop };

// Until `fd` has bytes (or its end, or an error) or the stop signal.
Wait waitReadable(int fd, StopSignal& stop) {
    for (;;) {
        if (stop.raised()) return Wait::Stop;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        // Without an eventfd the stop signal is looked at every 50 ms.
        int r = ::poll(fds, stop.fd() >= 0 ? 2 : 1, stop.fd() >= 0 ? -1 : 50);
        if (stop.raised()) return Wait::Stop;
        if (r < 0 && errno != EINTR) return Wait::Readable;  // the read reports it
        if (r > 0 && fds[0].revents != 0) return Wait::Readable;
    }
}

}  // namespace

ReaderOutcome ffmpegReader(UniqueFd out, rtc::VideoTrack& track, StopSignal& stop,
                           const ReaderSettings& settings) {
    using End = ReaderOutcome::End;
    ReaderOutcome outcome;
    std::optional<Recording> recording;
    if (settings.openRecording) recording = settings.openRecording();
    AccessUnitCutter cutter(settings.pendingCap);
    const int64_t durationNs = settings.frameGap.count();
    auto send = [&](std::vector<uint8_t>&& unit) {
        if (recording) recording->append(unit);
        if (track.writeSample(unit, durationNs)) return false;
        ++outcome.samples;
        return true;
    };
    std::vector<uint8_t> buf(kReadBytes);
    for (;;) {
        if (waitReadable(out.get(), stop) == Wait::Stop) return outcome;
        ssize_t n = ::read(out.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0 && !cutter.feed(std::span(buf.data(), static_cast<size_t>(n)), send)) {
            outcome.end = End::SampleFailed;
            return outcome;
        }
        if (n <= 0) {
            outcome.end = End::StreamEnded;
            return outcome;
        }
    }
}

}  // namespace qr::video
