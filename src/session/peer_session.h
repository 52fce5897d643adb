// One viewer's peer connection: created with its track or frame channel,
// its "input", "file" and "shell" channels and every handler, offered over
// signaling, and the input channel's display switches, clipboard text and
// input events.
//
// Threads: start() runs on the caller's thread (the signaling loop's or a
// consent task's). The handlers it installs run on the WebRTC layer's
// callback thread and hold the connection, its channels and the session
// weakly. The capture loops run on tasks the session owns, each until its
// connection's stop signal is raised; the destructor joins them, so raise
// the signal (the owner's teardown) before the session goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/activity_sink.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "base/task_set.h"
#include "capture/grabber.h"
#include "capture/jpeg_loop.h"
#include "input/clipboard.h"
#include "input/event.h"
#include "input/injector.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/video_track.h"
#include "session/host.h"
#include "session/services.h"
#include "session/settings.h"
#include "shell/channel.h"
#include "shell/runner.h"

namespace qr::session {

struct Deps {
    std::shared_ptr<capture::Grabber> grabber;
    input::InjectorPtr injector;
    input::ClipboardPtr clipboard;
    std::shared_ptr<rtc::PeerConnectionFactory> factory;
    std::shared_ptr<shell::ShellRunner> shell;
    // The status feed's activity line for shell requests; may be null.
    ActivitySinkPtr activity;
    // None: the "file" channel gets no handlers.
    std::shared_ptr<FileService> files;
    // None: an H.264 connection sends no video.
    std::shared_ptr<H264Loop> h264Loop;
    // None: a VP8 connection sends no video.
    std::shared_ptr<Vp8Loop> vp8Loop;
};

struct Settings {
    std::vector<rtc::IceServer> ice;
    Codec codec = Codec::Jpeg;
    H264Backend backend = H264Backend::None;
    Capabilities caps;
    capture::JpegLoopSettings jpeg;
    // The H.264 loops record the session (the VP8 loop never does).
    bool recording = false;
    // The video track's bandwidth estimate stays below this, bits per second.
    int64_t maxBitrate = 20'000'000;
};

// The capability announcement: compact JSON, keys in byte order.
std::string announcement(int64_t displays, int64_t current, const Capabilities& caps);

class PeerSession : public std::enable_shared_from_this<PeerSession> {
  public:
    static std::shared_ptr<PeerSession> make(Deps deps, Settings settings, SignalSender& signaling,
                                             ViewerState& viewer);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Creates the connection (the owner has torn the previous one down),
    // hands it to the viewer state, and offers. Returns the layer's first error or
    // the send's result, unwrapped; a connection that failed half-way stays
    // in the viewer state until the next teardown.
    Error start();
    // The same with these ICE servers instead of the settings' ones.
    Error start(const std::vector<rtc::IceServer>& ice);

    // The input channel's message handler: one message, text or binary.
    void onInputMessage(const std::string& data);
    // Switches the current display when `n` names one; logs the switch.
    void setDisplay(int64_t n);
    // Tells the injector the current display's rectangle.
    void applyBounds();
    // The file transfer state's reset (nothing without one).
    void resetFiles();
    // Lets go of every key and button the injector holds (at every
    // teardown, so that nothing stays pressed after a viewer has gone).
    void releaseInput();
    // After `pc` took the viewer's answer: when its track bound no codec
    // (the viewer accepts neither H.264 nor VP8, or rejected video), opens
    // the "frames" channel and streams JPEG on it instead. Once per
    // connection; nothing for another connection than the current one.
    void afterAnswer(const rtc::PeerConnectionPtr& pc);

    const Settings& settings() const { return settings_; }

  private:
    PeerSession(Deps deps, Settings settings, SignalSender& signaling, ViewerState& viewer);
    void installFrames(const rtc::DataChannelPtr& frames, const StopPtr& stop);
    void installState(rtc::PeerConnection& pc, const rtc::VideoTrackPtr& track,
                      const StopPtr& stop);
    void installInput(const rtc::DataChannelPtr& input);
    void startVp8(const rtc::VideoTrackPtr& track, const StopPtr& stop);
    void onStateChange(rtc::PeerState state, const std::weak_ptr<rtc::VideoTrack>& track,
                       const std::shared_ptr<std::atomic<bool>>& once, const StopPtr& stop);

    // The connection start() made last, for afterAnswer().
    struct Current {
        std::weak_ptr<rtc::PeerConnection> pc;
        std::weak_ptr<rtc::VideoTrack> track;
        StopPtr stop;
        bool answered = false;
    };

    const Deps deps_;
    const Settings settings_;
    std::mutex currentMutex_;  // guards current_
    Current current_;
    SignalSender& signaling_;
    ViewerState& viewer_;
    TaskSet loops_;  // capture loops; last, so it is joined first
};

}  // namespace qr::session
