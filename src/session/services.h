// What a peer session uses beside the desktop: the file transfer state and
// the H.264 loops, as two small interfaces the composition root implements.
#pragma once

#include "base/stop_signal.h"
#include "rtc/data_channel.h"
#include "rtc/video_track.h"
#include "session/settings.h"

namespace qr::session {

// The file transfer state as a connection sees it. Both calls come from the
// session's callers (the signaling loop's thread or a consent task).
class FileService {
  public:
    virtual ~FileService() = default;
    // Installs the "file" channel's handlers.
    virtual void setup(const rtc::DataChannelPtr& channel) = 0;
    // Abandons a partly received file (at every teardown).
    virtual void reset() = 0;
};

// The H.264 pipelines of the agent, one per back end.
class H264Loop {
  public:
    virtual ~H264Loop() = default;
    // Runs the loop of one connection on the calling thread until `stop` is
    // raised, writing to `track` with the given back end.
    virtual void run(rtc::VideoTrackPtr track, StopPtr stop, H264Backend backend) = 0;
};

// Runs the VP8 loop of one connection (its track bound VP8) on the calling
// thread until `stop` is raised.
class Vp8Loop {
  public:
    virtual ~Vp8Loop() = default;
    virtual void run(rtc::VideoTrackPtr track, StopPtr stop) = 0;
};

}  // namespace qr::session
