#include "video/encoder_loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/ticker.h"
#include "capture/scale.h"
#include "video/grab_i420.h"
#include "video/i420.h"

namespace qr::video {
namespace {

// The encoder held between ticks, closed when dropped and on every way out.
class HeldEncoder {
  public:
    HeldEncoder() = default;
    ~HeldEncoder() { drop(); }
    HeldEncoder(const HeldEncoder&) = delete;
    HeldEncoder& operator=(const HeldEncoder&) = delete;

    bool holds(int64_t w, int64_t h) const { return enc_ && w_ == w && h_ == h; }
    bool empty() const { return !enc_; }
    void hold(vencode::EncoderPtr enc, int64_t w, int64_t h) {
        drop();
        enc_ = std::move(enc);
        w_ = w;
        h_ = h;
    }
    void drop() {
        if (enc_) enc_->close();
        enc_.reset();
    }
    vencode::Encoder& get() { return *enc_; }

  private:
    vencode::EncoderPtr enc_;
    int64_t w_ = 0, h_ = 0;
};

// The viewer's key-frame requests (PLI, FIR) while the loop runs: the
// track's handler only raises a flag, which the loop takes at its next tick.
class KeyFrameRequests {
  public:
    KeyFrameRequests(rtc::VideoTrack& track, std::chrono::milliseconds gap)
        : track_(track), gap_(gap), asked_(std::make_shared<std::atomic<bool>>(false)) {
        track_.onKeyFrameRequest([asked = asked_] { asked->store(true); });
    }
    ~KeyFrameRequests() { track_.onKeyFrameRequest({}); }
    KeyFrameRequests(const KeyFrameRequests&) = delete;
    KeyFrameRequests& operator=(const KeyFrameRequests&) = delete;

    bool take() { return asked_->exchange(false); }

    // Whether a request waits and may be served now; a request within the
    // gap after the last key frame waits until it has passed.
    bool due(std::chrono::steady_clock::time_point now) {
        if (take()) pending_ = true;
        return pending_ && now - lastKey_ >= gap_;
    }
    // A key frame was made, asked for or not.
    void keyFrameAt(std::chrono::steady_clock::time_point at) {
        lastKey_ = at;
        pending_ = false;
    }

  private:
    rtc::VideoTrack& track_;
    const std::chrono::milliseconds gap_;
    std::shared_ptr<std::atomic<bool>> asked_;
    bool pending_ = false;
    std::chrono::steady_clock::time_point lastKey_{};
};

// The target bit rate from the config's source, asked every
// kBitratePollGap; 0 until one is known.
class TargetBitrate {
  public:
    TargetBitrate(const BitrateSource& source, const rtc::VideoTrack& track)
        : source_(source), track_(track) {}
    int64_t poll(std::chrono::steady_clock::time_point now) {
        if (!source_ || (asked_ && now - last_ < kBitratePollGap)) return known_;
        asked_ = true;
        last_ = now;
        if (int64_t got = source_(track_); got > 0) known_ = got;
        return known_;
    }

  private:
    const BitrateSource& source_;
    const rtc::VideoTrack& track_;
    bool asked_ = false;
    std::chrono::steady_clock::time_point last_{};
    int64_t known_ = 0;
};

}  // namespace

void captureLoopEncoded(const EncoderLoopConfig& config, capture::Grabber& grabber,
                        const std::function<int64_t()>& currentDisplay,
                        vencode::EncoderFactory& encoders, rtc::VideoTrack& track,
                        StopSignal& stop) {
    Ticker ticker(config.frameGap);
    std::optional<Recording> recording = openRecording(config.recording);
    HeldEncoder encoder;  // after the recording: closed first
    KeyFrameRequests requests(track, config.keyFrameRequestGap);
    TargetBitrate target(config.targetBitrate, track);
    int64_t handedTarget = 0;  // what the held encoder was last given
    bool forceKey = true;
    const int64_t durationNs = config.frameGap.count();
    const bool i420 = encoders.takesI420();
    I420 picture;
    while (ticker.wait(stop) == Ticker::Wake::Tick) {
        // More waits to leave than the path takes in 100 ms: this frame
        // would only add delay. Skipped before the grab, so that every
        // frame encoded is also sent and the stream stays decodable.
        if (track.shouldSkipFrame()) continue;
        // The encoder's input: the fitted grab as RGBA, or, for encoders that
        // take it, converted to I420 into the picture kept across ticks.
        capture::FramePtr frame;
        int64_t w = 0, h = 0;
        std::chrono::steady_clock::time_point captured;
        if (i420) {
            auto made = grabI420(grabber, currentDisplay(), config.maxWidth, picture);
            // The sample's timestamp is the grab's, whatever encoding takes.
            captured = std::chrono::steady_clock::now();
            if (!made) {
                log::printf("grab: {}", made.error().text());
                continue;
            }
            if (!*made) continue;  // this tick is lost; the next may fare better
            w = picture.width;
            h = picture.height;
        } else {
            auto shot = grabber.grab(currentDisplay());
            captured = std::chrono::steady_clock::now();
            if (!shot) {
                log::printf("grab: {}", shot.error().text());
                continue;
            }
            try {
                frame = capture::downscale(*shot, config.maxWidth, capture::Even::Yes);
            } catch (const std::bad_alloc&) {
                continue;  // this tick is lost; the next may fare better
            }
            w = frame->width();
            h = frame->height();
        }
        if (!encoder.holds(w, h)) {
            encoder.drop();
            auto made = encoders.create(w, h);
            if (!made || !*made) {
                log::printf("encoder create {}x{}: {}", w, h,
                            made ? std::string("no encoder") : made.error().text());
                continue;
            }
            encoder.hold(std::move(*made), w, h);
            forceKey = true;
            handedTarget = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (int64_t want = target.poll(now); want > 0 && want != handedTarget) {
            encoder.get().setTargetBitrate(want);
            handedTarget = want;
        }
        if (requests.due(now)) {
            forceKey = true;
            track.countForcedKeyFrame();
        }
        if (forceKey) requests.keyFrameAt(now);
        const vencode::KeyFrame key =
            std::exchange(forceKey, false) ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto;
        auto out = i420 ? encoder.get().encodeI420(viewOf(picture), key)
                        : encoder.get().encode(*frame, key);
        if (!out) {
            log::printf("encode: {} — recreating encoder", out.error().text());
            encoder.drop();
            continue;
        }
        if (out->empty()) continue;
        if (recording) recording->append(*out);
        if (Error err = track.writeSample(*out, durationNs, captured)) {
            log::printf("write sample: {}", err.text());
            return;
        }
    }
}

}  // namespace qr::video
