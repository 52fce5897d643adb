// One PipeWire video stream of a screen, consumed on a PipeWire thread loop
// of its own: the stream is asked for BGRx, RGBx, BGRA or RGBA in shared
// memory (memfd or mapped memory), and each frame it delivers is converted
// into an opaque RGBA frame that replaces the last one.
//
// A compositor sends a frame only when the screen changes, so latest()
// keeps returning the last frame of a still screen. When the stream or the
// PipeWire connection goes away (the compositor or PipeWire ended, the
// session was closed) the stream is ended for good: ended() is true and
// latest() keeps the last frame.
//
// Every member may be called from any thread; none blocks for long but
// waitFirstFrame().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capture/frame.h"

namespace qr::capture {

class PipeWireStream {
  public:
    // Connects through `remote` (a connected socket to a PipeWire daemon,
    // as the portal's OpenPipeWireRemote or a connect() to its socket gives
    // it) to the node `node`. Fails when PipeWire cannot be set up or the
    // connection is refused; a node that never streams shows as no frame.
    static Result<std::unique_ptr<PipeWireStream>> open(UniqueFd remote, uint32_t node);

    // Disconnects the stream and stops the loop (joins its thread).
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // The last frame received, null before the first.
    FramePtr latest() const;
    // Waits until a first frame arrived or the stream ended; the frame or
    // null.
    FramePtr waitFirstFrame(std::chrono::milliseconds timeout) const;
    // The number of frames received so far.
    uint64_t frames() const;
    // Whether the stream has ended, and why ("" while it runs).
    bool ended() const;
    std::string endReason() const;
    // The stream's PipeWire state ("streaming", "paused", ...), for logs.
    std::string state() const;

    struct Impl;

  private:
    explicit PipeWireStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A connected socket to the PipeWire daemon at `path` (its socket file).
Result<UniqueFd> connectPipeWire(const std::string& path);

// The socket of the PipeWire daemon of this session:
// $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR, then $PIPEWIRE_REMOTE or
// "pipewire-0"; "" when neither directory is set.
std::string defaultPipeWireSocket();

}  // namespace qr::capture
