// The screen grabber on a screen cast (CastSession): every monitor its own
// PipeWire stream, each grab the newest frame of its stream at once. The
// kinds differ in how a session starts: MutterGrabber on mutter's own
// remote desktop, PortalGrabber on the desktop portals.
//
// The session starts with the first call that needs it, and, when the
// options' idleClose is set, is closed again (streams and all) when no call
// needed it for that long: no viewer watches then, and the compositor need
// not render for us. When it ends (the compositor or PipeWire went away)
// the next call drops it with a log line and starts a new one, at most once
// a second; until one runs there are no displays: numDisplays() is 0 and
// grab() fails with kNoDisplaysText. The input injector of the same
// desktop works through session().
//
// Safe to call from several threads at once; a call that starts a session
// blocks for it (up to the kind's timeout; a portal waits for the user's
// answer to its dialog).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "capture/cast_session.h"
#include "capture/grabber.h"

namespace qr::capture {

// Whether the kind's sessions take input: always, or as the portal granted.
enum class CastInput { Always, AsGranted };

class CastGrabber : public Grabber {
  public:
    using Starter = std::function<Result<std::shared_ptr<CastSession>>()>;

    // `what` names the kind in log lines ("mutter screen cast").
    CastGrabber(std::string what, Starter start, std::chrono::milliseconds idleClose,
                CastInput input);
    // Closes the session; joins the idle watch.
    ~CastGrabber() override;
    CastGrabber(const CastGrabber&) = delete;
    CastGrabber& operator=(const CastGrabber&) = delete;

    Rect bounds(int64_t display) override;
    Result<FramePtr> grab(int64_t display) override;
    int64_t numDisplays() override;

    // The running session, started or restarted as described above; null
    // when none can be started now.
    std::shared_ptr<CastSession> session();
    // Drops the session now (closes it once no one else holds it); the
    // next call that needs one starts a new one.
    void close();
    // Whether input goes through its sessions: CastInput::Always, or what
    // the last session that started was granted (false before the first).
    // Starts nothing.
    bool takesInput();
    // Why the last start failed ("" when it did not).
    std::string lastError();
    const std::string& what() const { return what_; }

  private:
    void watchIdle(const std::stop_token& stop);

    const std::string what_;
    const Starter start_;
    const std::chrono::milliseconds idleClose_;
    const bool always_;
    std::mutex mSessionMutex;
    std::shared_ptr<CastSession> session_;  // guarded by mSessionMutex, like the four below
    bool input_;
    std::string lastError_;
    std::chrono::steady_clock::time_point lastTry_{};
    std::chrono::steady_clock::time_point lastUse_{};
    std::condition_variable_any idleWake_;
    std::jthread idle_;  // last: stopped and joined first
};

}  // namespace qr::capture
