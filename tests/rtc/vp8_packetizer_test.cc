// VP8 over RTP: the payload descriptor, how partitions are split, the
// picture ID's wrap, and real libvpx frames through packetiser,
// depacketiser and decoder.
#include "rtc/impl/vp8_packetizer.h"

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/impl/vp8_depacketizer.h"

namespace qr::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame whose tag names a first partition of `firstSize` bytes, followed
// by `tail` more bytes; a key frame carries the seven header bytes too.
Bytes syntheticFrame(bool key, uint32_t firstSize, size_t tail) {
    Bytes f;
    f.push_back(static_cast<uint8_t>((key ? 0 : 1) | 0x10 | ((firstSize & 7) << 5)));
    f.push_back(static_cast<uint8_t>(firstSize >> 3));
    f.push_back(static_cast<uint8_t>(firstSize >> 11));
    if (key) f.insert(f.end(), {0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00});
    for (uint32_t i = 0; i < firstSize + tail; ++i) f.push_back(static_cast<uint8_t>(i * 7));
    return f;
}

Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

std::vector<std::span<const uint8_t>> payloads(const std::vector<rtp::Packet>& packets) {
    std::vector<std::span<const uint8_t>> out;
    for (const auto& p : packets) out.emplace_back(p.payload);
    return out;
}

TEST(Vp8Packetizer, SplitsEachPartitionAtThePayloadBudget) {
    struct Expect {
        bool start;
        uint8_t partition;
        size_t bytes;  // frame bytes after the descriptor
    };
    struct Case {
        const char* name;
        Bytes frame;
        size_t maxPayload;
        std::vector<Expect> packets;
    };
    const Case cases[] = {
        {"key frame, both partitions small",
         syntheticFrame(true, 100, 50),
         1200,
         {{true, 0, 110}, {true, 1, 50}}},
        {"first partition over two packets",
         syntheticFrame(true, 2000, 500),
         1200,
         {{true, 0, 1196}, {false, 0, 814}, {true, 1, 500}}},
        {"first partition fills one packet exactly",
         syntheticFrame(false, 1193, 1),
         1200,
         {{true, 0, 1196}, {true, 1, 1}}},
        {"second partition over three packets",
         syntheticFrame(false, 10, 3000),
         1200,
         {{true, 0, 13}, {true, 1, 1196}, {false, 1, 1196}, {false, 1, 608}}},
        {"size beyond the frame: one partition",
         truncated(syntheticFrame(false, 5000, 0), 3000),
         1200,
         {{true, 0, 1196}, {false, 0, 1196}, {false, 0, 608}}},
        {"shorter than a tag", Bytes{0x11, 0x22}, 1200, {{true, 0, 2}}},
        {"budget below the minimum is raised",
         syntheticFrame(false, 0, 2),
         2,
         {{true, 0, 1}, {false, 0, 1}, {false, 0, 1}, {true, 1, 1}, {false, 1, 1}}},
    };
    for (const Case& c : cases) {
        Vp8Packetizer p({96, 0x1234, 65534, 300, c.maxPayload});
        auto packets = p.packetize(c.frame, 9000);
        ASSERT_EQ(packets.size(), c.packets.size()) << c.name;
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& pk = packets[i];
            EXPECT_LE(pk.payload.size(), std::max<size_t>(c.maxPayload, 5)) << c.name;
            EXPECT_EQ(pk.header.sequence, static_cast<uint16_t>(65534 + i)) << c.name;
            EXPECT_EQ(pk.header.timestamp, 9000u) << c.name;
            EXPECT_EQ(pk.header.ssrc, 0x1234u) << c.name;
            EXPECT_EQ(pk.header.marker, i + 1 == packets.size()) << c.name;
            auto d = vp8::parseDescriptor(pk.payload);
            ASSERT_TRUE(d) << c.name;
            EXPECT_EQ(d->start, c.packets[i].start) << c.name << " packet " << i;
            EXPECT_EQ(d->partition, c.packets[i].partition) << c.name << " packet " << i;
            EXPECT_EQ(d->payload.size(), c.packets[i].bytes) << c.name << " packet " << i;
            EXPECT_EQ(d->pictureId, 300) << c.name;
            EXPECT_TRUE(d->longPictureId) << c.name;
        }
        auto again = vp8::assembleFrame(payloads(packets));
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, c.frame) << c.name;
    }
}

TEST(Vp8Packetizer, PictureIdGrowsPerFrameAndWrapsAtFifteenBits) {
    Vp8Packetizer p({96, 1, 0, 0x7ffe, 1200});
    const Bytes frame = syntheticFrame(false, 20, 5000);  // five packets
    const int expected[] = {0x7ffe, 0x7fff, 0, 1};
    uint16_t sequence = 0;
    for (int want : expected) {
        auto packets = p.packetize(frame, 0);
        ASSERT_EQ(packets.size(), 6u);
        for (const auto& pk : packets) {
            EXPECT_EQ(pk.header.sequence, sequence++);
            auto d = vp8::parseDescriptor(pk.payload);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->pictureId, want);
        }
    }
    EXPECT_TRUE(p.packetize({}, 0).empty());
    EXPECT_EQ(p.nextPictureId(), 2) << "an empty frame uses no picture ID";
    EXPECT_EQ(p.nextSequence(), sequence);
}

TEST(Vp8Depacketizer, ReadsEveryDescriptorForm) {
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        int pictureId, tl0, tid, keyIdx;
        size_t rest;
    };
    const Case cases[] = {
        {"bare", {0x10, 0xaa}, true, -1, -1, -1, -1, 1},
        {"7-bit picture id", {0x90, 0x80, 0x05, 0xaa, 0xbb}, true, 5, -1, -1, -1, 2},
        {"15-bit picture id", {0x90, 0x80, 0x81, 0x02, 0xaa}, true, 0x102, -1, -1, -1, 1},
        {"all fields", {0x90, 0xf0, 0x81, 0x02, 0x33, 0x45, 0xaa}, true, 0x102, 0x33, 1, 5, 1},
        {"ends in the picture id", {0x90, 0x80, 0x81}, false, 0, 0, 0, 0, 0},
        {"no vp8 byte", {0x90, 0x80, 0x05}, false, 0, 0, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto d = vp8::parseDescriptor(c.payload);
        ASSERT_EQ(d.has_value(), c.ok) << c.name;
        if (!d) continue;
        EXPECT_EQ(d->pictureId, c.pictureId) << c.name;
        EXPECT_EQ(d->tl0PicIdx, c.tl0) << c.name;
        EXPECT_EQ(d->temporalId, c.tid) << c.name;
        EXPECT_EQ(d->keyIdx, c.keyIdx) << c.name;
        EXPECT_EQ(d->payload.size(), c.rest) << c.name;
    }
    // A frame must begin with partition 0 and keep one picture ID.
    const Bytes a{0x90, 0x80, 0x81, 0x02, 1}, b{0x81, 0x80, 0x81, 0x02, 2},
        other{0x81, 0x80, 0x81, 0x03, 3};
    EXPECT_EQ(vp8::assembleFrame({a, b}), Bytes({1, 2}));
    EXPECT_FALSE(vp8::assembleFrame({b, a}));
    EXPECT_FALSE(vp8::assembleFrame({a, other}));
    EXPECT_FALSE(vp8::assembleFrame({}));
}

struct EncoderDeleter {
    void operator()(vpx_codec_ctx_t* c) const {
        vpx_codec_destroy(c);
        delete c;
    }
};
using Codec = std::unique_ptr<vpx_codec_ctx_t, EncoderDeleter>;
struct ImageDeleter {
    void operator()(vpx_image_t* i) const { vpx_img_free(i); }
};

TEST(Vp8Packetizer, LibvpxFramesSurviveTheRoundTrip) {
    constexpr unsigned kW = 320, kH = 240;
    vpx_codec_enc_cfg_t cfg;
    ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
    cfg.g_w = kW;
    cfg.g_h = kH;
    cfg.rc_target_bitrate = 4000;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_lag_in_frames = 0;
    Codec enc(new vpx_codec_ctx_t{});
    ASSERT_EQ(vpx_codec_enc_init(enc.get(), vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
    Codec direct(new vpx_codec_ctx_t{}), viaRtp(new vpx_codec_ctx_t{});
    ASSERT_EQ(vpx_codec_dec_init(direct.get(), vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_dec_init(viaRtp.get(), vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    std::unique_ptr<vpx_image_t, ImageDeleter> img(
        vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, kW, kH, 1));
    ASSERT_TRUE(img);

    Vp8Packetizer packetizer({96, 7, 100, 0x7ffd, 1200});
    int frames = 0, multiPacket = 0, keys = 0;
    uint32_t seed = 1;
    for (int n = 0; n < 12; ++n) {
        // Noise in a moving band: large frames that need several packets.
        for (unsigned plane = 0; plane < 3; ++plane) {
            unsigned w = plane ? kW / 2 : kW, h = plane ? kH / 2 : kH;
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    bool band = (x + static_cast<unsigned>(n) * 8) % w < w / 3;
                    img->planes[plane][y * img->stride[plane] + x] =
                        static_cast<uint8_t>(band ? seed >> 24 : (x + y) & 0xff);
                }
        }
        vpx_enc_frame_flags_t flags = n == 6 ? VPX_EFLAG_FORCE_KF : 0;
        ASSERT_EQ(vpx_codec_encode(enc.get(), img.get(), n, 1, flags, VPX_DL_REALTIME),
                  VPX_CODEC_OK);
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(enc.get(), &it)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            std::span<const uint8_t> frame(static_cast<const uint8_t*>(pkt->data.frame.buf),
                                           pkt->data.frame.sz);
            EXPECT_EQ(vp8::isKeyFrame(frame), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
            keys += vp8::isKeyFrame(frame);
            auto packets = packetizer.packetize(frame, static_cast<uint32_t>(n * 3000));
            ASSERT_FALSE(packets.empty());
            for (const auto& p : packets) EXPECT_LE(p.payload.size(), 1200u);
            if (packets.size() > 1) ++multiPacket;
            auto again = vp8::assembleFrame(payloads(packets));
            ASSERT_TRUE(again);
            ASSERT_EQ(Bytes(frame.begin(), frame.end()), *again);
            ASSERT_EQ(vpx_codec_decode(direct.get(), frame.data(),
                                       static_cast<unsigned>(frame.size()), nullptr, 0),
                      VPX_CODEC_OK);
            ASSERT_EQ(vpx_codec_decode(viaRtp.get(), again->data(),
                                       static_cast<unsigned>(again->size()), nullptr, 0),
                      VPX_CODEC_OK);
            vpx_codec_iter_t di = nullptr, ri = nullptr;
            vpx_image_t* a = vpx_codec_get_frame(direct.get(), &di);
            vpx_image_t* b = vpx_codec_get_frame(viaRtp.get(), &ri);
            ASSERT_TRUE(a && b);
            ASSERT_EQ(a->d_w, kW);
            ASSERT_EQ(b->d_h, kH);
            for (unsigned y = 0; y < kH; ++y)
                ASSERT_EQ(0, memcmp(a->planes[0] + y * a->stride[0],
                                    b->planes[0] + y * b->stride[0], kW));
            ++frames;
        }
    }
    EXPECT_EQ(frames, 12);
    EXPECT_GE(multiPacket, 6) << "the frames should need several packets";
    EXPECT_GE(keys, 2) << "the first frame and the forced one";
}

}  // namespace
}  // namespace qr::rtc
