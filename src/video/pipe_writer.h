// Our end of a pipe into a child process, written without ever raising
// SIGPIPE and without blocking past a stop signal.
//
// A write to a pipe whose reader has gone fails with EPIPE whatever the
// process does with SIGPIPE: the signal is blocked on the writing thread
// for the call and, when the write raised it, taken off again, so the
// process's own disposition and pending signals are left as they were.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/stop_signal.h"
#include "base/unique_fd.h"
#include "video/frame_writer.h"

namespace qr::video {

class PipeWriter final : public ByteSink {
  public:
    // Makes `fd` non-blocking and, where the kernel allows, gives the pipe
    // a 1 MiB buffer (fewer wake-ups per frame). `stop` may be null.
    PipeWriter(UniqueFd fd, StopSignal* stop);

    // Blocks until every byte is in the pipe. Errors: "write: <cause>"
    // (EPIPE once the reader has gone) and "write: stopped" when the stop
    // signal is raised first; what went in before stays in.
    Error write(std::span<const uint8_t> bytes) override;

    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    StopSignal* stop_;
};

}  // namespace qr::video
