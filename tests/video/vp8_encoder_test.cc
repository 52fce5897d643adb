// The pixel conversion, the libvpx encoder (decoded back by libvpx) and the
// VP8 loop over it, with a viewer's key-frame request.
#include "video/vp8_encoder.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fakes.h"
#include "loop_support.h"
#include "video/i420.h"
#include "video/vp8_loop.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<capture::Frame> solid(int64_t w, int64_t h, uint8_t a, uint8_t b, uint8_t c) {
    auto f = capture::makeFrame(w, h);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = f->row(y) + x * 4;
            p[0] = a;
            p[1] = b;
            p[2] = c;
            p[3] = 255;
        }
    return f;
}

TEST(I420, ConvertsBt601LimitedRangeInEitherOrder) {
    struct Case {
        const char* name;
        uint8_t p0, p1, p2;
        PixelOrder order;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {"black", 0, 0, 0, PixelOrder::RGBA, 16, 128, 128},
        {"white", 255, 255, 255, PixelOrder::RGBA, 235, 128, 128},
        {"red as RGBA", 255, 0, 0, PixelOrder::RGBA, 82, 90, 240},
        {"red as BGRA", 0, 0, 255, PixelOrder::BGRA, 82, 90, 240},
        {"blue as RGBA", 0, 0, 255, PixelOrder::RGBA, 41, 240, 110},
        {"green", 0, 255, 0, PixelOrder::BGRA, 144, 54, 34},
    };
    for (const Case& c : cases) {
        I420 out;
        toI420(*solid(5, 3, c.p0, c.p1, c.p2), c.order, out);
        ASSERT_EQ(out.y.size(), 15u) << c.name;
        ASSERT_EQ(out.u.size(), 6u) << c.name << ": odd sizes round up";
        for (uint8_t y : out.y) EXPECT_EQ(y, c.y) << c.name;
        for (uint8_t u : out.u) EXPECT_EQ(u, c.u) << c.name;
        for (uint8_t v : out.v) EXPECT_EQ(v, c.v) << c.name;
    }
    // Chroma is the 2x2 average: a black and white column pair is grey.
    auto f = solid(2, 2, 0, 0, 0);
    for (int64_t y = 0; y < 2; ++y) std::fill_n(f->row(y) + 4, 3, uint8_t{255});
    I420 out;
    toI420(*f, PixelOrder::RGBA, out);
    EXPECT_EQ(out.y, (std::vector<uint8_t>{16, 235, 16, 235}));
    EXPECT_EQ(out.u, (std::vector<uint8_t>{128}));
}

struct DecoderDeleter {
    void operator()(vpx_codec_ctx_t* c) const {
        vpx_codec_destroy(c);
        delete c;
    }
};

class Decoder {
  public:
    Decoder() : ctx_(new vpx_codec_ctx_t{}) {
        ok_ = vpx_codec_dec_init(ctx_.get(), vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
    }
    // The luma plane of the decoded frame, packed; empty on failure.
    Bytes decode(const Bytes& frame, unsigned& w, unsigned& h) {
        if (!ok_ || vpx_codec_decode(ctx_.get(), frame.data(), static_cast<unsigned>(frame.size()),
                                     nullptr, 0) != VPX_CODEC_OK)
            return {};
        vpx_codec_iter_t it = nullptr;
        vpx_image_t* img = vpx_codec_get_frame(ctx_.get(), &it);
        if (!img) return {};
        w = img->d_w;
        h = img->d_h;
        Bytes y;
        for (unsigned r = 0; r < h; ++r)
            y.insert(y.end(), img->planes[0] + r * img->stride[0],
                     img->planes[0] + r * img->stride[0] + w);
        return y;
    }

  private:
    std::unique_ptr<vpx_codec_ctx_t, DecoderDeleter> ctx_;
    bool ok_ = false;
};

bool isKey(const Bytes& frame) { return !frame.empty() && (frame[0] & 1) == 0; }

TEST(Vp8Encoder, EncodesWhatLibvpxDecodesAndKeysOnRequest) {
    constexpr int64_t kW = 320, kH = 240;
    auto made = newVp8Encoder(kW, kH, {});
    ASSERT_TRUE(made.ok()) << made.error().text();
    vencode::EncoderPtr enc = std::move(*made);
    Decoder dec;
    for (int n = 0; n < 10; ++n) {
        auto f = capture::makeFrame(kW, kH);
        for (int64_t y = 0; y < kH; ++y)
            for (int64_t x = 0; x < kW; ++x) {
                uint8_t* p = f->row(y) + x * 4;
                p[0] = p[1] = p[2] = static_cast<uint8_t>((x + y + n * 10) & 0xff);
                p[3] = 255;
            }
        auto out = enc->encode(*f, n == 6 ? vencode::KeyFrame::Force : vencode::KeyFrame::Auto);
        ASSERT_TRUE(out.ok()) << out.error().text();
        ASSERT_FALSE(out->empty()) << "no lag: a frame per input";
        EXPECT_EQ(isKey(*out), n == 0 || n == 6) << "frame " << n;
        unsigned w = 0, h = 0;
        Bytes y = dec.decode(*out, w, h);
        ASSERT_EQ(y.size(), static_cast<size_t>(kW * kH)) << "frame " << n;
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        I420 src;
        toI420(*f, PixelOrder::RGBA, src);
        long diff = 0;
        for (size_t i = 0; i < y.size(); ++i) diff += std::labs(long{y[i]} - long{src.y[i]});
        EXPECT_LT(diff / static_cast<long>(y.size()), 8)
            << "frame " << n << " looks like its source";
    }
    auto other = enc->encode(*solid(16, 16, 0, 0, 0), vencode::KeyFrame::Auto);
    EXPECT_FALSE(other.ok());
    enc->close();
    EXPECT_FALSE(enc->encode(*solid(kW, kH, 0, 0, 0), vencode::KeyFrame::Auto).ok());
    EXPECT_FALSE(newVp8Encoder(321, 240, {}).ok());
    EXPECT_EQ(vp8TargetKbps({}, 1280, 720), 921u);
    EXPECT_EQ(vp8TargetKbps({}, 64, 64), 300u);
    EXPECT_EQ(vp8TargetKbps({}, 3840, 2160), 4000u);
    EXPECT_EQ(vp8TargetKbps({500, 8, PixelOrder::RGBA}, 3840, 2160), 500u);
}

// The path's rate lowers the target below the one from the frame size
// and never raises it above; the output follows within two seconds.
TEST(Vp8Encoder, ALowerTargetShrinksTheOutputAndNoneRaisesIt) {
    constexpr int64_t kW = 1280, kH = 720;  // 921 kbit/s from the size
    auto made = newVp8Encoder(kW, kH, {});
    ASSERT_TRUE(made.ok()) << made.error().text();
    vencode::EncoderPtr enc = std::move(*made);
    // A moving gradient with a little noise: more than either target
    // needs, yet within what the quantiser can reach.
    uint32_t seed = 1;
    int shift = 0;
    auto noisy = [&] {
        auto f = capture::makeFrame(kW, kH);
        shift += 7;
        for (int64_t y = 0; y < kH; ++y)
            for (int64_t x = 0; x < kW; ++x) {
                seed = seed * 1664525u + 1013904223u;
                uint8_t* p = f->row(y) + x * 4;
                p[0] = p[1] = p[2] = static_cast<uint8_t>(((x + y + shift) & 0xff) ^ (seed >> 28));
                p[3] = 255;
            }
        return f;
    };
    auto bitsOf = [&](int frames) {  // at 8 frames a second
        size_t bytes = 0;
        for (int n = 0; n < frames; ++n) {
            auto out = enc->encode(*noisy(), vencode::KeyFrame::Auto);
            EXPECT_TRUE(out.ok());
            if (out.ok()) bytes += out->size();
        }
        return 8.0 * static_cast<double>(bytes);
    };
    (void)bitsOf(8);
    const double full = bitsOf(16);
    enc->setTargetBitrate(50'000'000);
    EXPECT_EQ(enc->targetBitrate(), 921'000);
    enc->setTargetBitrate(1'000);
    EXPECT_EQ(enc->targetBitrate(), vencode::kMinBitrate);
    enc->setTargetBitrate(200'000);
    (void)bitsOf(8);
    const double low = bitsOf(16);
    EXPECT_LT(low, 0.5 * full) << full << " then " << low;
    EXPECT_LT(low / 2, 2 * 200'000) << "near the target, per second";
}

TEST(Vp8Loop, StreamsDecodableFramesAndKeysForTheViewer) {
    testing::FakeGrabber grabber({{640, 360}});
    testing::FakeTrack track;
    Vp8Encoders encoders;
    testing::LoopRun run([&](StopSignal& stop) {
        captureLoopVP8(
            {5ms, 1600}, grabber, [] { return int64_t{0}; }, encoders, track, stop);
    });
    ASSERT_TRUE(track.waitForSamples(4));
    ASSERT_TRUE(track.requestKeyFrame());
    const size_t asked = track.samples().size();
    ASSERT_TRUE(track.waitForSamples(asked + 3));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    auto samples = track.samples();
    Decoder dec;
    int keys = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        unsigned w = 0, h = 0;
        EXPECT_EQ(dec.decode(samples[i].data, w, h).size(), 640u * 360u) << "sample " << i;
        EXPECT_EQ(samples[i].durationNs, 5'000'000);
        keys += isKey(samples[i].data);
    }
    EXPECT_TRUE(isKey(samples[0].data));
    bool keyAfterAsking = false;
    for (size_t i = asked; i < samples.size() && i <= asked + 2; ++i)
        keyAfterAsking |= isKey(samples[i].data);
    EXPECT_TRUE(keyAfterAsking);
    EXPECT_GE(keys, 2);
}

}  // namespace
}  // namespace qr::video
