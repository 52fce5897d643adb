#include "video/vp8_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace qr::video {
namespace {

constexpr int kCpuUsed = 8;  // libvpx's real-time speed: fast, for screens of any size

class Vp8Encoder final : public vencode::Encoder {
  public:
    Vp8Encoder(int64_t w, int64_t h, PixelOrder order) : w_(w), h_(h), order_(order) {}
    ~Vp8Encoder() override { close(); }
    Vp8Encoder(const Vp8Encoder&) = delete;
    Vp8Encoder& operator=(const Vp8Encoder&) = delete;

    Error open(const Vp8Settings& s) {
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return Error("vp8 encoder: no default configuration");
        cfg.g_w = static_cast<unsigned>(w_);
        cfg.g_h = static_cast<unsigned>(h_);
        cfg.g_timebase = {1, static_cast<int>(std::max(1u, s.framesPerSecond))};
        cfg.g_threads = 2;
        cfg.g_lag_in_frames = 0;
        cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
        cfg.g_pass = VPX_RC_ONE_PASS;
        cfg.rc_end_usage = VPX_CBR;
        cfg.rc_target_bitrate = vp8TargetKbps(s, w_, h_);
        cfg.rc_min_quantizer = 4;
        cfg.rc_max_quantizer = 56;
        cfg.rc_undershoot_pct = 100;
        cfg.rc_overshoot_pct = 15;
        cfg.rc_buf_initial_sz = 500;
        cfg.rc_buf_optimal_sz = 600;
        cfg.rc_buf_sz = 1000;
        cfg.rc_dropframe_thresh = 0;  // a frame per tick, as the loop expects
        cfg.kf_mode = VPX_KF_AUTO;
        cfg.kf_min_dist = 0;
        cfg.kf_max_dist = kKeyFrameInterval;
        if (vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return Error(std::string("vp8 encoder: ") + vpx_codec_error(&ctx_));
        open_ = true;
        cfg_ = cfg;
        ceilingKbps_ = cfg.rc_target_bitrate;
        appliedKbps_ = cfg.rc_target_bitrate;
        vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, kCpuUsed);
        vpx_codec_control(&ctx_, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
        vpx_codec_control(&ctx_, VP8E_SET_SCREEN_CONTENT_MODE, 1);
        vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
        // Wrapping null data would make libvpx allocate a buffer of its own;
        // the planes are set to yuv_'s before every encode.
        static uint8_t placeholder = 0;
        if (!vpx_img_wrap(&image_, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 1, &placeholder))
            return Error("vp8 encoder: no image");
        return {};
    }

    void close() override {
        if (open_) vpx_codec_destroy(&ctx_);
        open_ = false;
        vpx_img_free(&image_);  // frees only what libvpx allocated itself: nothing here
        image_ = {};
    }

    // The path's rate lowers the target, never raises it above the one
    // from the frame size: a screen needs no more, and a CBR encoder would
    // spend whatever it is given.
    void setTargetBitrate(int64_t bitsPerSecond) override {
        wantedKbps_.store(static_cast<unsigned>(
            std::clamp<int64_t>(bitsPerSecond / 1000, vencode::kMinBitrate / 1000, ceilingKbps_)));
    }
    int64_t targetBitrate() const override { return int64_t{wantedKbps_.load()} * 1000; }

    Result<std::vector<uint8_t>> encode(const capture::Frame& frame,
                                        vencode::KeyFrame key) override {
        if (!open_) return Error("vp8 encoder: closed");
        if (frame.width() != w_ || frame.height() != h_)
            return Error("vp8 encoder: frame of another size");
        if (unsigned want = wantedKbps_.load(); want && want != appliedKbps_) {
            cfg_.rc_target_bitrate = want;
            if (vpx_codec_enc_config_set(&ctx_, &cfg_) != VPX_CODEC_OK)
                return Error(std::string("vp8 encoder: ") + vpx_codec_error(&ctx_));
            appliedKbps_ = want;
        }
        toI420(frame, order_, yuv_);
        image_.planes[VPX_PLANE_Y] = yuv_.y.data();
        image_.planes[VPX_PLANE_U] = yuv_.u.data();
        image_.planes[VPX_PLANE_V] = yuv_.v.data();
        image_.stride[VPX_PLANE_Y] = static_cast<int>(yuv_.width);
        image_.stride[VPX_PLANE_U] = static_cast<int>(yuv_.chromaWidth());
        image_.stride[VPX_PLANE_V] = static_cast<int>(yuv_.chromaWidth());
        const vpx_enc_frame_flags_t flags =
            key == vencode::KeyFrame::Force ? VPX_EFLAG_FORCE_KF : 0;
        if (vpx_codec_encode(&ctx_, &image_, pts_++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return Error(std::string("vp8 encoder: ") + vpx_codec_error(&ctx_));
        std::vector<uint8_t> out;
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &it)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            const auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
            out.insert(out.end(), data, data + pkt->data.frame.sz);
        }
        return out;
    }

  private:
    const int64_t w_, h_;
    const PixelOrder order_;
    vpx_codec_ctx_t ctx_{};
    bool open_ = false;
    vpx_image_t image_{};  // wraps yuv_'s planes, owns nothing
    I420 yuv_;
    vpx_codec_pts_t pts_ = 0;
    vpx_codec_enc_cfg_t cfg_{};
    int64_t ceilingKbps_ = 0;
    unsigned appliedKbps_ = 0;
    std::atomic<unsigned> wantedKbps_{0};  // 0: none asked for
};

}  // namespace

unsigned vp8TargetKbps(const Vp8Settings& settings, int64_t w, int64_t h) {
    if (settings.targetKbps) return settings.targetKbps;
    return static_cast<unsigned>(std::clamp<int64_t>(w * h / 1000, 300, 4000));
}

Result<vencode::EncoderPtr> newVp8Encoder(int64_t w, int64_t h, const Vp8Settings& settings) {
    if (w <= 0 || h <= 0 || w % 2 || h % 2)
        return Error("vp8 encoder: the size must be even and positive");
    auto enc = std::make_unique<Vp8Encoder>(w, h, settings.order);
    if (Error err = enc->open(settings)) return err;
    return vencode::EncoderPtr(std::move(enc));
}

}  // namespace qr::video
