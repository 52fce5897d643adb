#include "agent/compose.h"

#include <chrono>
#include <utility>

#include "agent/file_service.h"
#include "agent/h264_loops.h"
#include "base/thread_name.h"
#include "identity/state_dir.h"
#include "input/choose_injector.h"
#include "input/clipboard.h"
#include "video/encoder.h"
#include "video/video_loop.h"
#include "video/vp8_encoder.h"

namespace qr::agent {

Services makeServices(const Options& o, std::shared_ptr<capture::Grabber> grabber) {
    Services s;
    s.grabber = std::move(grabber);
    s.fx = files::newFileXfer(o.recvDir, o.pullDir);
    s.shell = shell::newShellRunner(identity::stateDir());
    return s;
}

session::Deps peerDeps(const AgentConfig& c, const Services& s, session::ViewerState& viewer) {
    session::Deps d;
    d.grabber = s.grabber;
    d.injector = input::chooseInjector(s.grabber);
    d.clipboard = input::makeSystemClipboard();
    d.factory = rtc::makeFactory();
    d.shell = s.shell;
    d.activity = std::make_shared<statuswin::ActivityLine>(s.win);
    if (s.fx) d.files = std::make_shared<XferFileService>(s.fx, d.activity);
    const video::RecordingConfig recording{c.recordDir, c.accessCode};
    const video::BitrateSource followTheEstimate = [](const rtc::VideoTrack& track) {
        return track.targetBitrate();
    };
    // The viewer slot outlives every loop: the agent joins them first.
    d.h264Loop = std::make_shared<H264Loops>(
        video::ffmpegVideoLoop(
            {c.ffmpegBin, c.ffmpegEncoder, c.fps, c.frameGap, c.maxWidth, recording}, s.grabber,
            viewer),
        // The encoder follows the track's share of the path's estimate.
        video::h264VideoLoop(
            {c.frameGap, c.maxWidth, recording, followTheEstimate}, s.grabber, viewer,
            std::make_shared<vencode::PlatformEncoders>(vencode::Settings{
                c.fps, vencode::kDefaultStartBitrate, c.maxBitrate, video::PixelOrder::RGBA})));
    d.vp8Loop = std::make_shared<Vp8LoopRunner>(
        video::vp8VideoLoop({c.frameGap, c.maxWidth, followTheEstimate}, s.grabber, viewer,
                            std::make_shared<video::Vp8Encoders>()));
    return d;
}

Program::Program(Prepared prepared, const Options& o)
    : services_(makeServices(o, std::move(prepared.grabber))),
      agent_(std::make_unique<Agent>(std::move(prepared.config), services_.win)) {
    agent_->makePeerSession(peerDeps(agent_->config(), services_, agent_->viewer()));
}

Program::~Program() {
    if (signaling_.joinable()) signaling_.join();
    if (accessCode_.joinable()) accessCode_.join();
    agent_.reset();
}

void Program::showAccessCode(const std::function<void(const std::string&)>& show) {
    accessCode_ = std::jthread([show, code = agent_->config().accessCode] {
        setThreadName("qr-access-code");
        show(code);
    });
    statuswin::State(services_.win, "waiting");
}

void Program::runSessions(Platform& p, int rounds) {
    signaling_ = std::jthread([this, &p, rounds] {
        setThreadName("qr-signal");
        sessionLoop(*agent_, p, rounds);
    });
    signaling_.join();
}

}  // namespace qr::agent
