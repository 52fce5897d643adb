// The libx264 encoder behind vencode::New, decoded back by libavcodec:
// picture quality, the stream's form, key frames on demand, the bit rate
// following its target, sizes, and the target changed while it encodes.
#include "video/x264_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/scale.h"
#include "video/access_unit_cutter.h"
#include "video/encoder.h"
#include "video/i420.h"

namespace qr::video {
namespace {

using Bytes = std::vector<uint8_t>;

// A desktop-like picture that moves with n: a gradient, a square that
// travels, stripes like text and, with `noise`, a band of noise that
// changes every frame.
capture::FramePtr picture(int64_t w, int64_t h, int n, bool noise = false) {
    auto f = capture::makeFrame(w, h);
    std::mt19937 rnd(static_cast<unsigned>(n));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = f->row(y) + x * 4;
            p[0] = static_cast<uint8_t>((x * 255) / std::max<int64_t>(1, w - 1));
            p[1] = static_cast<uint8_t>((y * 255) / std::max<int64_t>(1, h - 1));
            p[2] = static_cast<uint8_t>(((x + y) / 2 + n * 3) & 0xff);
            p[3] = 255;
            const int64_t sx = (n * 7) % std::max<int64_t>(1, w),
                          sy = (n * 3) % std::max<int64_t>(1, h);
            if (x >= sx && x < sx + w / 8 && y >= sy && y < sy + h / 8) p[0] = p[1] = p[2] = 240;
            if (y % 12 < 2 && x % 9 < 5 && y < h / 2) p[0] = p[1] = p[2] = 20;
            if (noise && y > h / 2) p[0] = p[1] = p[2] = static_cast<uint8_t>(rnd());
        }
    return f;
}

// libavcodec's H.264 decoder, one access unit per packet, no delay.
class Decoder {
  public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok_ = codec && avcodec_open2(ctx_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    struct Picture {
        int w = 0, h = 0;
        Bytes y, u, v;
        bool key = false;
    };
    // The picture of one access unit; w == 0 when none came out.
    Picture decode(const Bytes& unit) {
        Picture pic;
        if (!ok_) return pic;
        packet_->data = const_cast<uint8_t*>(unit.data());
        packet_->size = static_cast<int>(unit.size());
        if (avcodec_send_packet(ctx_, packet_) < 0) return pic;
        if (avcodec_receive_frame(ctx_, frame_) < 0) return pic;
        pic.w = frame_->width;
        pic.h = frame_->height;
        pic.key = frame_->key_frame != 0;
        for (int r = 0; r < pic.h; ++r)
            pic.y.insert(pic.y.end(), frame_->data[0] + r * frame_->linesize[0],
                         frame_->data[0] + r * frame_->linesize[0] + pic.w);
        for (int r = 0; r < (pic.h + 1) / 2; ++r) {
            pic.u.insert(pic.u.end(), frame_->data[1] + r * frame_->linesize[1],
                         frame_->data[1] + r * frame_->linesize[1] + (pic.w + 1) / 2);
            pic.v.insert(pic.v.end(), frame_->data[2] + r * frame_->linesize[2],
                         frame_->data[2] + r * frame_->linesize[2] + (pic.w + 1) / 2);
        }
        av_frame_unref(frame_);
        return pic;
    }

  private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool ok_ = false;
};

double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The NAL unit types of an Annex B unit, in order.
std::vector<int> nalTypes(const Bytes& unit) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            types.push_back(unit[i + 3] & 0x1f);
            i += 2;
        }
    return types;
}

bool has(const std::vector<int>& v, int t) { return std::find(v.begin(), v.end(), t) != v.end(); }

vencode::EncoderPtr make(int64_t w, int64_t h, vencode::Settings s) {
    auto made = vencode::New(w, h, s);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? std::move(*made) : nullptr;
}

TEST(X264Encoder, DecodesBackCloseToItsSourceInTheFfmpegBackEndsForm) {
    constexpr int64_t kW = 640, kH = 360;
    auto enc = make(kW, kH, {30, 8'000'000, vencode::kDefaultMaxBitrate});
    ASSERT_TRUE(enc);
    Decoder dec;
    for (int n = 0; n < 30; ++n) {
        auto f = picture(kW, kH, n);
        auto out = enc->encode(*f, n == 0 ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto);
        ASSERT_TRUE(out.ok()) << out.error().text();
        ASSERT_FALSE(out->empty()) << "no delay: a unit per frame";
        // One access unit: a delimiter with a four-byte start code in front,
        // and no second one.
        ASSERT_TRUE(std::equal(std::begin(kAudMarker), std::end(kAudMarker), out->begin()));
        auto types = nalTypes(*out);
        EXPECT_EQ(std::count(types.begin(), types.end(), 9), 1) << "frame " << n;
        if (n == 0) {
            ASSERT_GE(types.size(), 4u);
            EXPECT_EQ(types[1], 7);
            EXPECT_EQ(types[2], 8);
            // SPS: profile 66 (baseline) with constraint_set1: constrained baseline.
            const Bytes sps{0, 0, 0, 1, 0x67, 66};
            auto at = std::search(out->begin(), out->end(), sps.begin(), sps.end());
            ASSERT_NE(at, out->end());
            EXPECT_TRUE(at[6] & 0x40) << "constraint_set1_flag";
        }
        auto pic = dec.decode(*out);
        ASSERT_EQ(pic.w, kW) << "frame " << n;
        ASSERT_EQ(pic.h, kH);
        I420 src;
        toI420(*f, PixelOrder::RGBA, src);
        EXPECT_GT(psnr(pic.y, src.y), 34.0) << "frame " << n;
    }
    enc->close();
    EXPECT_FALSE(enc->encode(*picture(kW, kH, 0), vencode::KeyFrame::Auto).ok());
}

// The frame as the X server's segment holds it: BGRX (X left 0) with
// padding after each row.
Bytes bgrxOf(const capture::Frame& f, int64_t stride) {
    Bytes out(static_cast<size_t>(stride * f.height()), 0xAB);
    for (int64_t y = 0; y < f.height(); ++y)
        for (int64_t x = 0; x < f.width(); ++x) {
            const uint8_t* p = f.row(y) + x * 4;
            uint8_t* q = out.data() + y * stride + x * 4;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = 0;
        }
    return out;
}

int maxDiff(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

double mean(const Bytes& b) {
    double sum = 0;
    for (uint8_t v : b) sum += v;
    return b.empty() ? 0 : sum / static_cast<double>(b.size());
}

// The loop's two inputs: the RGBA grab fitted and handed to encode(), and
// the BGRX view scaled and converted into an I420 picture handed to
// encodeI420(): what a viewer decodes is the same picture, in every plane.
TEST(X264Encoder, TheI420EntryDecodesAsTheRgbaEntry) {
    struct Case {
        int64_t srcW, srcH, w, h;
    };
    for (const Case c : {Case{640, 360, 640, 360}, Case{962, 542, 640, 360}}) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH));
        const vencode::Settings s{30, 8'000'000, vencode::kDefaultMaxBitrate};
        auto rgba = make(c.w, c.h, s), yuv = make(c.w, c.h, s);
        ASSERT_TRUE(rgba && yuv);
        Decoder fromRgba, fromI420;
        I420 converted;
        // How much closer to the source the RGBA entry's frames came, in dB
        // summed over the planes and frames (each frame's alone moves with
        // libx264's slice threads).
        double gap = 0;
        constexpr int kFrames = 10;
        for (int n = 0; n < kFrames; ++n) {
            const auto key = n == 0 ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto;
            auto shot = picture(c.srcW, c.srcH, n);
            auto fitted = capture::scaleTo(shot, c.w, c.h);
            auto a = rgba->encode(*fitted, key);
            const int64_t stride = c.srcW * 4 + 64;
            const Bytes segment = bgrxOf(*shot, stride);
            toI420Fast(
                capture::PixelView{segment.data(), c.srcW, c.srcH, stride, capture::Channels::BGRX},
                c.w, c.h, converted);
            // The encoders' inputs: within a level on every sample.
            I420 fromFrame;
            toI420Fast(*fitted, PixelOrder::RGBA, fromFrame);
            EXPECT_LE(maxDiff(converted.y, fromFrame.y), 1);
            EXPECT_LE(maxDiff(converted.u, fromFrame.u), 1);
            EXPECT_LE(maxDiff(converted.v, fromFrame.v), 1);
            auto b = yuv->encodeI420(viewOf(converted), key);
            ASSERT_TRUE(a.ok() && b.ok());
            auto pa = fromRgba.decode(*a), pb = fromI420.decode(*b);
            ASSERT_EQ(pb.w, c.w) << "frame " << n;
            ASSERT_EQ(pb.h, c.h);
            EXPECT_EQ(pb.key, n == 0);
            // What a viewer decodes: as close to the source as the RGBA
            // entry's, and the same colours on average.
            I420 src;
            toI420(*fitted, PixelOrder::RGBA, src);
            for (auto plane : {&Decoder::Picture::y, &Decoder::Picture::u, &Decoder::Picture::v}) {
                const Bytes& want = plane == &Decoder::Picture::y   ? src.y
                                    : plane == &Decoder::Picture::u ? src.u
                                                                    : src.v;
                EXPECT_GT(psnr(pb.*plane, want), 30.0) << "frame " << n;
                gap += psnr(pa.*plane, want) - psnr(pb.*plane, want);
                EXPECT_GT(psnr(pb.*plane, pa.*plane), 33.0) << "frame " << n;
                EXPECT_NEAR(mean(pb.*plane), mean(pa.*plane), 0.5) << "frame " << n;
            }
        }
        EXPECT_LT(gap / (3 * kFrames), 1.0);
        // A picture of another size is refused, as a frame is.
        I420 other;
        toI420Fast(*picture(c.w + 2, c.h, 0), PixelOrder::RGBA, other);
        EXPECT_FALSE(yuv->encodeI420(viewOf(other), vencode::KeyFrame::Auto).ok());
        rgba->close();
        yuv->close();
        EXPECT_FALSE(yuv->encodeI420(viewOf(converted), vencode::KeyFrame::Auto).ok());
    }
}

TEST(X264Encoder, KeyFramesComeWhenAskedAndOtherwiseNot) {
    constexpr int64_t kW = 320, kH = 240;
    auto enc = make(kW, kH, {30, 2'000'000, vencode::kDefaultMaxBitrate});
    ASSERT_TRUE(enc);
    Decoder dec;
    // A cut to another picture at 20 makes no key frame of its own.
    for (int n = 0; n < 90; ++n) {
        bool ask = n == 0 || n == 37 || n == 38 || n == 71;
        auto f = n == 20 ? picture(kW, kH, 500, true) : picture(kW, kH, n);
        auto out = enc->encode(*f, ask ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto);
        ASSERT_TRUE(out.ok()) << out.error().text();
        auto types = nalTypes(*out);
        EXPECT_EQ(has(types, 5), ask) << "frame " << n;
        EXPECT_EQ(has(types, 7) && has(types, 8), ask) << "frame " << n << ": parameter sets";
        EXPECT_EQ(has(types, 1), !ask) << "frame " << n;
        auto pic = dec.decode(*out);
        EXPECT_EQ(pic.key, ask) << "frame " << n;
    }
    // A decoder that starts at a forced key frame decodes from there on.
    Decoder late;
    for (int n = 0; n < 5; ++n) {
        auto out = enc->encode(*picture(kW, kH, 100 + n),
                               n == 0 ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(late.decode(*out).w, kW) << "frame " << n;
    }
}

// Bytes of `frames` frames encoded from frame `from` on.
size_t encodeBytes(vencode::Encoder& enc, int64_t w, int64_t h, int from, int frames) {
    size_t bytes = 0;
    for (int n = from; n < from + frames; ++n) {
        auto out = enc.encode(*picture(w, h, n, true), vencode::KeyFrame::Auto);
        EXPECT_TRUE(out.ok());
        if (out.ok()) bytes += out->size();
    }
    return bytes;
}

// At 30 fps, the bits of the first second after a change of target, of
// content that needs more than the highest of them.
TEST(X264Encoder, TheBitRateFollowsItsTargetWithinASecond) {
    constexpr int64_t kW = 640, kH = 360;
    constexpr int kFps = 30;
    auto enc = make(kW, kH, {kFps, 3'000'000, vencode::kDefaultMaxBitrate});
    ASSERT_TRUE(enc);
    (void)enc->encode(*picture(kW, kH, 0, true), vencode::KeyFrame::Force);
    int at = 1;
    struct Step {
        int64_t target;
    };
    for (Step s : {Step{3'000'000}, Step{600'000}, Step{2'000'000}, Step{300'000}}) {
        enc->setTargetBitrate(s.target);
        EXPECT_EQ(enc->targetBitrate(), s.target);
        const double bits = 8.0 * static_cast<double>(encodeBytes(*enc, kW, kH, at, kFps));
        at += kFps;
        EXPECT_GT(bits, 0.6 * static_cast<double>(s.target)) << s.target;
        EXPECT_LT(bits, 1.25 * static_cast<double>(s.target)) << s.target;
    }
}

// Held at one target, a picture that could use more gets about all of it
// from the second second on (libx264 alone gave ~80 %), and never much more.
TEST(X264Encoder, AHeldTargetIsReachedNotJustApproached) {
    constexpr int64_t kW = 640, kH = 360;
    constexpr int kFps = 30;
    for (int64_t target : {600'000, 2'000'000}) {
        auto enc = make(kW, kH, {kFps, target, vencode::kDefaultMaxBitrate});
        ASSERT_TRUE(enc);
        (void)enc->encode(*picture(kW, kH, 0, true), vencode::KeyFrame::Force);
        (void)encodeBytes(*enc, kW, kH, 1, 2 * kFps);
        for (int second = 2; second < 4; ++second) {
            const double bits =
                8.0 * static_cast<double>(encodeBytes(*enc, kW, kH, 1 + second * kFps, kFps));
            EXPECT_GT(bits, 0.9 * static_cast<double>(target)) << target << " in second " << second;
            EXPECT_LT(bits, 1.15 * static_cast<double>(target))
                << target << " in second " << second;
        }
    }
}

TEST(X264Encoder, TargetsAreClampedToTheFloorAndTheCeiling) {
    auto enc = make(320, 240, {8, 1'000, 5'000'000});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->targetBitrate(), vencode::kMinBitrate) << "the start rate is clamped too";
    enc->setTargetBitrate(50'000'000);
    EXPECT_EQ(enc->targetBitrate(), 5'000'000);
    enc->setTargetBitrate(-1);
    EXPECT_EQ(enc->targetBitrate(), vencode::kMinBitrate);
    enc->setTargetBitrate(1'234'000);
    EXPECT_EQ(enc->targetBitrate(), 1'234'000);
    EXPECT_EQ(vencode::clampBitrate(90'000'000, {}), vencode::kDefaultMaxBitrate);
}

TEST(X264Encoder, SizesItTakesAndSizesItRefuses) {
    struct Case {
        int64_t w, h;
        bool ok;
    };
    for (Case c :
         {Case{1364, 766, true}, Case{2, 2, true}, Case{1920, 1080, true}, Case{1600, 900, true},
          Case{1, 1, false}, Case{1365, 766, false}, Case{1364, 767, false}, Case{0, 480, false},
          Case{-2, 2, false}, Case{32768, 2, false}}) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
        auto made = vencode::New(c.w, c.h);
        ASSERT_EQ(made.ok(), c.ok) << name;
        if (!c.ok) {
            EXPECT_TRUE(made.error().text().starts_with("h264 encoder: ")) << made.error().text();
            continue;
        }
        Decoder dec;
        auto out = (*made)->encode(*picture(c.w, c.h, 1), vencode::KeyFrame::Force);
        ASSERT_TRUE(out.ok()) << name;
        auto pic = dec.decode(*out);
        EXPECT_EQ(pic.w, c.w) << name;
        EXPECT_EQ(pic.h, c.h) << name;
        EXPECT_FALSE((*made)->encode(*picture(c.w + 2, c.h, 1), vencode::KeyFrame::Auto).ok())
            << name << ": a frame of another size";
        (*made)->close();
    }
    EXPECT_TRUE(vencode::available());
}

// Another thread changes the target while frames are encoded: every unit
// still decodes (and ThreadSanitizer sees no race).
TEST(X264Encoder, TheTargetChangesWhileItEncodes) {
    constexpr int64_t kW = 320, kH = 180;
    auto enc = make(kW, kH, {30, 1'000'000, 4'000'000});
    ASSERT_TRUE(enc);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        std::mt19937 rnd(7);
        while (!done.load()) {
            enc->setTargetBitrate(100'000 + static_cast<int64_t>(rnd() % 5'000'000));
            EXPECT_GE(enc->targetBitrate(), vencode::kMinBitrate);
            EXPECT_LE(enc->targetBitrate(), 4'000'000);
            changes.fetch_add(1);
            std::this_thread::yield();
        }
    });
    Decoder dec;
    for (int n = 0; n < 60; ++n) {
        auto out = enc->encode(*picture(kW, kH, n, true),
                               n % 20 == 0 ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto);
        ASSERT_TRUE(out.ok()) << out.error().text();
        EXPECT_EQ(dec.decode(*out).w, kW) << "frame " << n;
    }
    done = true;
    changer.join();
    EXPECT_GT(changes.load(), 0);
    enc->close();
}

// The fast conversion against the reference, on every pixel order and on
// odd and strided frames.
TEST(X264Encoder, TheFastConversionIsWithinOneLevelOfTheReference) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{640, 360}, {1365, 767}, {3, 1}, {1, 1}}) {
        auto f = picture(w, h, 3, true);
        for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
            I420 ref, fast;
            toI420(*f, order, ref);
            toI420Fast(*f, order, fast);
            ASSERT_EQ(fast.y.size(), ref.y.size());
            ASSERT_EQ(fast.u.size(), ref.u.size());
            for (auto plane : {&I420::y, &I420::u, &I420::v})
                for (size_t i = 0; i < (ref.*plane).size(); ++i)
                    ASSERT_LE(std::abs(int((fast.*plane)[i]) - int((ref.*plane)[i])), 1)
                        << w << "x" << h << " sample " << i;
        }
    }
}

// Scaling while converting, band by band, from a view in either channel
// order: exactly the conversion of the frame scaled whole.
TEST(X264Encoder, ScaledConversionIsTheConversionOfTheScaledFrame) {
    auto f = picture(1365, 767, 5, true);
    for (auto [w, h] : {std::pair<int64_t, int64_t>{1000, 562}, {682, 383}, {1600, 900}, {2, 2}})
        for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            I420 whole, banded;
            toI420Fast(*capture::scaleTo(f, w, h), order, whole);
            capture::PixelView view = capture::viewOf(*f);
            view.order =
                order == PixelOrder::RGBA ? capture::Channels::RGBA : capture::Channels::BGRX;
            toI420Fast(view, w, h, banded);
            EXPECT_EQ(banded.width, w);
            EXPECT_EQ(banded.height, h);
            EXPECT_EQ(banded.y, whole.y);
            EXPECT_EQ(banded.u, whole.u);
            EXPECT_EQ(banded.v, whole.v);
        }
}

TEST(X264Encoder, SliceThreadsFollowTheCoresAndTheRows) {
    EXPECT_EQ(x264Threads(2), 1);
    EXPECT_LE(x264Threads(1080), kMaxX264Threads);
    EXPECT_GE(x264Threads(1080), 1);
    EXPECT_EQ(x264Threads(1080),
              std::min<int>(kMaxX264Threads,
                            static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))));
}

}  // namespace
}  // namespace qr::video
