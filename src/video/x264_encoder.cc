#include "video/x264_encoder.h"

// x264.h needs the fixed-width types declared first.
#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "video/i420.h"

namespace qr::video {
namespace {

struct X264Closer {
    void operator()(x264_t* h) const { x264_encoder_close(h); }
};
using X264Ptr = std::unique_ptr<x264_t, X264Closer>;

// libx264's own errors, as our log lines.
void logX264(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    log::printf("x264: {}", line);
}

int kbps(int64_t bitsPerSecond) {
    return static_cast<int>(std::max<int64_t>(1, bitsPerSecond / 1000));
}

// The VBV buffer in frame intervals. With exactly one, libx264 keeps every
// frame so far below it that a second carries only ~55 % of the target;
// with 1.5 it carries ~80 %, and no frame holds more than 1.5 frames' share.
constexpr double kVbvFrames = 1.5;

// With so short a buffer libx264 stays below its rate even when the picture
// could use more (~80 % of it at 1600x900 and 2 Mbit/s): the rate it is given
// is the target raised by what the last second's frames fell short of it, by
// at most this factor. The target is itself at most the path's estimate, so
// the stream then just reaches the estimate; a picture too plain to use its
// share leaves the factor at its top, which costs nothing until it changes,
// and then the next second's shortfall brings it back.
constexpr double kMaxRateCorrection = 1.25;

// The VBV: the rate cap at the target and a buffer of about one frame
// interval (kVbvFrames).
void setRate(x264_param_t& p, int64_t bitsPerSecond, int64_t fps) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps(bitsPerSecond);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(static_cast<double>(p.rc.i_bitrate) *
                                                          kVbvFrames / static_cast<double>(fps)));
}

class X264Encoder final : public vencode::Encoder {
  public:
    X264Encoder(int64_t w, int64_t h, const vencode::Settings& s)
        : w_(w),
          h_(h),
          settings_(s),
          fps_(std::max<int64_t>(1, s.fps)),
          requested_(vencode::clampBitrate(s.startBitrate, s)),
          applied_(requested_.load()),
          lastTarget_(applied_) {}
    ~X264Encoder() override { close(); }
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    Error open() {
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
            return Error("h264 encoder: no ultrafast/zerolatency preset");
        p.pf_log = logX264;
        p.i_log_level = X264_LOG_ERROR;
        p.i_width = static_cast<int>(w_);
        p.i_height = static_cast<int>(h_);
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = static_cast<uint32_t>(fps_);
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = static_cast<uint32_t>(fps_);
        p.b_vfr_input = 0;
        p.i_threads = x264Threads(h_);
        p.b_sliced_threads = 1;
        p.i_bframe = 0;
        p.i_keyint_max = static_cast<int>(std::min<int64_t>(
            fps_ * vencode::kKeyFrameSafetyInterval.count(), X264_KEYINT_MAX_INFINITE - 1));
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.b_aud = 1;
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        // BT.601 limited range, as toI420() converts.
        p.vui.b_fullrange = 0;
        p.vui.i_colorprim = 6;
        p.vui.i_transfer = 6;
        p.vui.i_colmatrix = 6;
        setRate(p, applied_, fps_);
        if (x264_param_apply_profile(&p, "baseline") < 0)
            return Error("h264 encoder: no baseline profile");
        enc_.reset(x264_encoder_open(&p));
        if (!enc_)
            return Error("h264 encoder: libx264 refused " + std::to_string(w_) + "x" +
                         std::to_string(h_));
        return {};
    }

    void close() override { enc_.reset(); }

    Result<std::vector<uint8_t>> encode(const capture::Frame& frame,
                                        vencode::KeyFrame key) override {
        if (!enc_) return Error("h264 encoder: closed");
        if (frame.width() != w_ || frame.height() != h_)
            return Error("h264 encoder: frame of another size");
        toI420Fast(frame, settings_.order, yuv_);
        return encodeI420(viewOf(yuv_), key);
    }

    Result<std::vector<uint8_t>> encodeI420(const I420View& picture,
                                            vencode::KeyFrame key) override {
        if (!enc_) return Error("h264 encoder: closed");
        if (picture.width != w_ || picture.height != h_)
            return Error("h264 encoder: picture of another size");
        applyRate();
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        // libx264 only reads its input (it copies it into its own frame).
        in.img.plane[0] = const_cast<uint8_t*>(picture.y);
        in.img.plane[1] = const_cast<uint8_t*>(picture.u);
        in.img.plane[2] = const_cast<uint8_t*>(picture.v);
        in.img.i_stride[0] = static_cast<int>(picture.yStride);
        in.img.i_stride[1] = static_cast<int>(picture.uStride);
        in.img.i_stride[2] = static_cast<int>(picture.vStride);
        in.i_type = key == vencode::KeyFrame::Force ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = pts_++;
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(enc_.get(), &nals, &count, &in, &out);
        if (size < 0) return Error("h264 encoder: encode failed");
        noteOutput(size);
        if (size == 0 || count == 0) return std::vector<uint8_t>{};
        // The payloads of one call lie one after another in memory.
        return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
    }

    void setTargetBitrate(int64_t bitsPerSecond) override {
        requested_.store(vencode::clampBitrate(bitsPerSecond, settings_));
    }
    int64_t targetBitrate() const override { return requested_.load(); }

  private:
    // On the encoding thread: libx264 takes no reconfiguration while it
    // encodes.
    void applyRate() {
        const int64_t target = requested_.load();
        const auto want = static_cast<int64_t>(static_cast<double>(target) * correction_);
        if (want == applied_) return;
        lastTarget_ = target;
        x264_param_t p;
        x264_encoder_parameters(enc_.get(), &p);
        setRate(p, want, fps_);
        if (x264_encoder_reconfig(enc_.get(), &p) < 0) {
            log::printf("warning: h264 encoder: bit rate {} refused", want);
        }
        applied_ = want;  // a refused rate is not tried again at every frame
    }

    // After each frame: once a second's worth of frames came out, how far
    // they fell short of (or beyond) their targets sets the correction.
    // The target moves with the estimate several times a second, so each
    // frame is held against the one it was encoded for.
    void noteOutput(int size) {
        windowBits_ += static_cast<double>(size) * 8;
        windowTargetBits_ += static_cast<double>(lastTarget_) / static_cast<double>(fps_);
        if (++windowFrames_ < fps_) return;
        correction_ = std::clamp(correction_ * windowTargetBits_ / std::max(windowBits_, 1.0), 1.0,
                                 kMaxRateCorrection);
        windowBits_ = 0;
        windowTargetBits_ = 0;
        windowFrames_ = 0;
    }

    const int64_t w_, h_;
    const vencode::Settings settings_;
    const int64_t fps_;
    X264Ptr enc_;
    std::atomic<int64_t> requested_;
    // The encoding thread's: the rate libx264 has, the target it was made
    // from, and the correction with the frames of the current second.
    int64_t applied_;
    int64_t lastTarget_;
    double correction_ = 1.0;
    double windowBits_ = 0, windowTargetBits_ = 0;
    int64_t windowFrames_ = 0;
    I420 yuv_;
    int64_t pts_ = 0;
};

}  // namespace

int x264Threads(int64_t h) {
    const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
    const int64_t rows = std::max<int64_t>(1, (h + 15) / 16);
    return static_cast<int>(std::min({cores, int64_t{kMaxX264Threads}, rows}));
}

Result<vencode::EncoderPtr> newX264Encoder(int64_t w, int64_t h,
                                           const vencode::Settings& settings) {
    if (w <= 0 || h <= 0 || w % 2 || h % 2)
        return Error("h264 encoder: the size must be even and positive, not " + std::to_string(w) +
                     "x" + std::to_string(h));
    if (w > 16384 || h > 16384)
        return Error("h264 encoder: " + std::to_string(w) + "x" + std::to_string(h) +
                     " is too large");
    auto enc = std::make_unique<X264Encoder>(w, h, settings);
    if (Error err = enc->open()) return err;
    return vencode::EncoderPtr(std::move(enc));
}

}  // namespace qr::video
