// The screen grabber of a GNOME desktop on mutter's own remote-desktop and
// screen-cast interfaces (MutterSession): no dialog, every monitor its own
// PipeWire stream, each grab the newest frame of its stream at once.
//
// The session starts with the first call that needs it, and is closed
// again (streams and all) when no call needed it for the options'
// idleClose: no viewer watches then, and mutter need not render for us.
// When it ends
// (mutter or PipeWire went away) the next call drops it with a log line and
// starts a new one, at most once a second; until one runs there are no
// displays: numDisplays() is 0 and grab() fails with kNoDisplaysText.
// The input injector of the same desktop works through session().
//
// Safe to call from several threads at once; a call that starts a session
// blocks for it (up to the options' timeout).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "capture/grabber.h"
#include "capture/mutter_session.h"

namespace qr::capture {

class MutterGrabber final : public Grabber {
  public:
    explicit MutterGrabber(MutterOptions options = {});
    // Closes the session; joins the idle watch.
    ~MutterGrabber() override;
    MutterGrabber(const MutterGrabber&) = delete;
    MutterGrabber& operator=(const MutterGrabber&) = delete;

    Rect bounds(int64_t display) override;
    Result<FramePtr> grab(int64_t display) override;
    int64_t numDisplays() override;

    // The running session, started or restarted as described above; null
    // when none can be started now.
    std::shared_ptr<MutterSession> session();
    // Drops the session now (closes it once no one else holds it); the
    // next call that needs one starts a new one.
    void close();

  private:
    void watchIdle(const std::stop_token& stop);

    MutterOptions options_;
    std::mutex mSessionMutex;
    std::shared_ptr<MutterSession> session_;  // guarded by mSessionMutex, like the two below
    std::chrono::steady_clock::time_point lastTry_{};
    std::chrono::steady_clock::time_point lastUse_{};
    std::condition_variable_any idleWake_;
    std::jthread idle_;  // last: stopped and joined first
};

}  // namespace qr::capture
