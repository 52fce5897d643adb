#include "session/peer_session.h"

#include <atomic>
#include <map>
#include <utility>

#include "base/log.h"
#include "capture/scale.h"
#include "json/record.h"
#include "json/value.h"
#include "session/logged_track.h"

namespace qr::session {

std::string announcement(int64_t displays, int64_t current, const Capabilities& caps) {
    std::map<std::string, json::Value> m;
    m["t"] = json::Value::string("displays");
    m["n"] = json::Value::integer(displays);
    m["cur"] = json::Value::integer(current);
    m["control"] = json::Value::boolean(caps.control);
    m["clipboard"] = json::Value::boolean(caps.clipboard);
    m["files"] = json::Value::boolean(caps.files);
    m["shell"] = json::Value::boolean(caps.shell);
    return json::write(json::Value::sortedObject(std::move(m)));
}

PeerSession::PeerSession(Deps deps, Settings settings, SignalSender& signaling, ViewerState& viewer)
    : deps_(std::move(deps)),
      settings_(std::move(settings)),
      signaling_(signaling),
      viewer_(viewer) {}

PeerSession::~PeerSession() = default;

std::shared_ptr<PeerSession> PeerSession::make(Deps deps, Settings settings,
                                               SignalSender& signaling, ViewerState& viewer) {
    return std::shared_ptr<PeerSession>(
        new PeerSession(std::move(deps), std::move(settings), signaling, viewer));
}

Error PeerSession::start() { return start(settings_.ice); }

Error PeerSession::start(const std::vector<rtc::IceServer>& ice) {
    auto created = deps_.factory->create(rtc::Configuration{ice});
    if (!created) return created.error();
    rtc::PeerConnectionPtr pc = *created;
    // From here on the connection is the viewer state's: a teardown during the
    // steps below closes it, and they then fail on the closed connection.
    StopPtr stop = viewer_.adoptPC(pc);
    std::weak_ptr<PeerSession> self = weak_from_this();

    pc->onLocalCandidate([self](const std::optional<rtc::IceCandidate>& c) {
        if (!c) return;  // the end of gathering is not passed on
        auto s = self.lock();
        if (!s) return;
        auto payload = json::Raw::fromText(rtc::encodeCandidate(*c));
        if (!payload) return;
        signal::Msg m;
        m.Type = "candidate";
        m.Payload = std::move(*payload);
        // Queued: a stalled signaling write must not hold up the stack's
        // callback thread.
        s->signaling_.post(std::move(m));
    });

    applyBounds();

    rtc::VideoTrackPtr track;
    if (settings_.codec == Codec::H264) {
        rtc::VideoTrackInit init;
        init.maxBitrate = settings_.maxBitrate;
        auto added = pc->addVideoTrack(init);
        if (!added) return added.error();
        track = *added;
    } else {
        auto frames = pc->createDataChannel("frames");
        if (!frames) return frames.error();
        installFrames(*frames, stop);
    }
    installState(*pc, track, stop);
    {
        std::lock_guard lock(currentMutex_);
        current_ = Current{pc, track, stop, false};
    }

    auto input = pc->createDataChannel("input");
    if (!input) return input.error();
    installInput(*input);

    if (settings_.caps.files) {
        auto file = pc->createDataChannel("file");
        if (!file) return file.error();
        if (deps_.files) deps_.files->setup(*file);
    }
    if (settings_.caps.shell) {
        auto shellChannel = pc->createDataChannel("shell");
        if (!shellChannel) return shellChannel.error();
        // Without a runner (none could be made) the channel exists and
        // answers nothing.
        shell::setupShellChannel(
            *shellChannel, deps_.shell,
            deps_.shell ? shell::ShellGrant::Granted : shell::ShellGrant::Denied, deps_.activity);
    }

    auto offer = pc->createOffer();
    if (!offer) return offer.error();
    if (auto err = pc->setLocalDescription(*offer)) return err;

    auto payload = json::Raw::fromText(rtc::encodeDescription(*offer));
    if (!payload) return payload.error();
    signal::Msg m;
    m.Type = "offer";
    m.Payload = std::move(*payload);
    return signaling_.send(m);
}

void PeerSession::afterAnswer(const rtc::PeerConnectionPtr& pc) {
    rtc::VideoTrackPtr track;
    StopPtr stop;
    {
        std::lock_guard lock(currentMutex_);
        if (current_.pc.lock() != pc || current_.answered) return;
        current_.answered = true;
        track = current_.track.lock();
        stop = current_.stop;
    }
    if (!track || track->codec() != rtc::VideoCodec::None) return;
    log::line("warning: the viewer accepts neither H.264 nor VP8; sending JPEG frames");
    auto frames = pc->createDataChannel("frames");
    if (!frames) {
        log::printf("frames channel: {}", frames.error().text());
        return;
    }
    installFrames(*frames, stop);
}

void PeerSession::installFrames(const rtc::DataChannelPtr& frames, const StopPtr& stop) {
    std::weak_ptr<PeerSession> self = weak_from_this();
    std::weak_ptr<rtc::DataChannel> weakFrames = frames;
    frames->onOpen([self, weakFrames, stop] {
        auto s = self.lock();
        auto channel = weakFrames.lock();
        if (!s || !channel) return;
        log::printf("data channel open — streaming display {} (jpeg)", s->viewer_.curDisplay());
        // The loop holds the channel and the session until the stop signal
        // (or a closed channel) ends it; the session joins it.
        PeerSession* raw = s.get();
        s->loops_.start("qr-jpeg", [raw, channel, stop] {
            capture::captureLoopJPEG(
                *raw->deps_.grabber, [raw] { return raw->viewer_.curDisplay(); },
                raw->settings_.jpeg, *stop, *channel);
        });
    });
}

void PeerSession::installState(rtc::PeerConnection& pc, const rtc::VideoTrackPtr& track,
                               const StopPtr& stop) {
    std::weak_ptr<PeerSession> self = weak_from_this();
    std::weak_ptr<rtc::VideoTrack> weakTrack = track;
    auto once = std::make_shared<std::atomic<bool>>(false);
    pc.onStateChange([self, weakTrack, once, stop](rtc::PeerState state) {
        if (auto s = self.lock()) s->onStateChange(state, weakTrack, once, stop);
    });
}

void PeerSession::onStateChange(rtc::PeerState state, const std::weak_ptr<rtc::VideoTrack>& track,
                                const std::shared_ptr<std::atomic<bool>>& once,
                                const StopPtr& stop) {
    log::printf("peer connection state: {}", rtc::stateName(state));
    if (state != rtc::PeerState::Connected) return;
    rtc::VideoTrackPtr bound = track.lock();
    if (!bound || bound->codec() == rtc::VideoCodec::None || once->exchange(true)) return;
    // The loop's writes: the first failure of the session is logged.
    rtc::VideoTrackPtr t = std::make_shared<LoggedTrack>(bound);
    if (t->codec() == rtc::VideoCodec::VP8) {
        startVp8(t, stop);
        return;
    }
    const H264Backend backend = settings_.backend;
    if (backend != H264Backend::FFmpeg)
        log::printf("streaming display {} (h264 vt)", viewer_.curDisplay());
    if (!deps_.h264Loop) return;
    std::shared_ptr<H264Loop> loop = deps_.h264Loop;
    loops_.start("qr-h264", [loop, t, stop, backend] { loop->run(t, stop, backend); });
}

void PeerSession::startVp8(const rtc::VideoTrackPtr& track, const StopPtr& stop) {
    const int64_t display = viewer_.curDisplay();
    const capture::Rect r = deps_.grabber->bounds(display);
    const capture::Size size =
        capture::downscaleSize(r.width(), r.height(), settings_.jpeg.maxWidth, capture::Even::Yes);
    log::printf("streaming display {} (vp8 in-process, {}x{})", display, size.w, size.h);
    if (settings_.recording) log::line("recording: off for this session (the viewer gets VP8)");
    if (!deps_.vp8Loop) return;
    std::shared_ptr<Vp8Loop> loop = deps_.vp8Loop;
    loops_.start("qr-vp8", [loop, track, stop] { loop->run(track, stop); });
}

void PeerSession::installInput(const rtc::DataChannelPtr& input) {
    std::weak_ptr<PeerSession> self = weak_from_this();
    std::weak_ptr<rtc::DataChannel> weakInput = input;
    input->onOpen([self, weakInput] {
        auto s = self.lock();
        auto channel = weakInput.lock();
        if (!s || !channel) return;
        (void)channel->sendText(announcement(s->deps_.grabber->numDisplays(),
                                             s->viewer_.curDisplay(), s->settings_.caps));
    });
    input->onMessage([self](const rtc::Message& msg) {
        if (auto s = self.lock()) s->onInputMessage(msg.data);
    });
}

void PeerSession::onInputMessage(const std::string& data) {
    std::optional<input::Event> e = input::decodeEvent(data);
    if (!e) return;
    if (e->T == "clip") {
        if (settings_.caps.clipboard && !e->Text.empty() && deps_.clipboard)
            (void)deps_.clipboard->setText(e->Text);
        return;
    }
    if (e->T == "display") {
        setDisplay(e->N);
        return;
    }
    if (!settings_.caps.control) return;
    deps_.injector->Apply(*e);
}

void PeerSession::setDisplay(int64_t n) {
    if (n < 0 || n >= deps_.grabber->numDisplays()) return;
    viewer_.storeDisplay(n);
    applyBounds();
    log::printf("switched to display {}", n);
}

void PeerSession::applyBounds() {
    capture::Rect r = deps_.grabber->bounds(viewer_.curDisplay());
    deps_.injector->SetBounds(r.x0, r.y0, r.width(), r.height());
}

void PeerSession::resetFiles() {
    if (deps_.files) deps_.files->reset();
}

void PeerSession::releaseInput() {
    input::Event e;
    e.T = "release-all";
    deps_.injector->Apply(e);
}

}  // namespace qr::session
