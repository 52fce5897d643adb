// The offer's video section line by line, and what answers bind of it.
#include "rtc/impl/media_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/impl/sdp.h"

namespace qr::rtc::media {
namespace {

const sdp::LocalTransport kLocal{"ufrg", "0123456789abcdefghijkl",
                                 "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:"
                                 "15:16:17:18:19:1A:1B:1C:1D:1E:1F",
                                 sdp::Setup::Actpass};

VideoOffer sampleOffer() {
    VideoOffer o;
    o.cname = "cnameXYZ";
    o.ssrc = 1111;
    o.rtxSsrc = 2222;
    return o;
}

std::vector<std::string> expectedFeedback(int pt, bool rtx) {
    std::vector<std::string> out;
    std::string p = std::to_string(pt);
    if (!rtx) {
        out.push_back("a=rtcp-fb:" + p + " goog-remb");
        out.push_back("a=rtcp-fb:" + p + " ccm fir");
    }
    out.push_back("a=rtcp-fb:" + p + " nack");
    out.push_back("a=rtcp-fb:" + p + " nack pli");
    out.push_back("a=rtcp-fb:" + p + " transport-cc");
    return out;
}

TEST(MediaSection, TheOfferCarriesTheFormatTableInOrderWithFeedbackAndExtensions) {
    sdp::Section s = offerSection(sampleOffer());
    EXPECT_EQ(s.mid, "0");
    EXPECT_EQ(s.mLine,
              "video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 116 "
              "117 45 46 98 99 100 101 112 113");
    struct Row {
        int pt;
        const char* rtpmap;
        const char* fmtp;
        int rtx;
    };
    const Row table[] = {
        {96, "VP8/90000", nullptr, 97},
        {102, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 103},
        {104, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 105},
        {106, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 107},
        {108, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 109},
        {127, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 125},
        {39, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f",
         40},
        {116, "H265/90000", nullptr, 117},
        {45, "AV1/90000", nullptr, 46},
        {98, "VP9/90000", "profile-id=0", 99},
        {100, "VP9/90000", "profile-id=2", 101},
        {112, "H264/90000",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 113},
    };
    std::vector<std::string> want = {
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
        "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
        "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
        "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
        "a=sendrecv",
        "a=msid:screen video",
        "a=rtcp-mux",
    };
    for (const Row& r : table) {
        std::string p = std::to_string(r.pt), x = std::to_string(r.rtx);
        want.push_back("a=rtpmap:" + p + " " + r.rtpmap);
        if (r.fmtp) want.push_back("a=fmtp:" + p + " " + r.fmtp);
        for (auto& l : expectedFeedback(r.pt, false)) want.push_back(l);
        want.push_back("a=rtpmap:" + x + " rtx/90000");
        want.push_back("a=fmtp:" + x + " apt=" + p);
        for (auto& l : expectedFeedback(r.rtx, true)) want.push_back(l);
    }
    want.push_back("a=ssrc-group:FID 1111 2222");
    want.push_back("a=ssrc:1111 cname:cnameXYZ");
    want.push_back("a=ssrc:2222 cname:cnameXYZ");
    EXPECT_EQ(s.lines, want);
}

TEST(MediaSection, BundledBeforeTheApplicationSection) {
    const sdp::LocalTransport& local = kLocal;
    std::string text =
        sdp::write(local, 1, {offerSection(sampleOffer()), sdp::applicationSection("1")});
    EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    EXPECT_LT(text.find("m=video"), text.find("m=application"));
    auto parsed = sdp::parse(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->media.size(), 2u);
    EXPECT_EQ(parsed->media[0].attribute("mid"), "0");
    EXPECT_EQ(parsed->media[1].attribute("mid"), "1");
    auto t = sdp::readTransport(*parsed);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->dataMid, "1");
}

std::string answerText(const std::string& videoPart) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" + videoPart +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

TEST(MediaSection, TheAnswerBindsModeOneH264OrElseVp8) {
    struct Case {
        const char* name;
        std::string video;
        bool bound;
        int pt, rtx, midExt, twccExt;
        VideoCodec codec = VideoCodec::H264;
    };
    const Case cases[] = {
        {"chromium-like order, mode 0 first",
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 104 105 102 103\r\na=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:4 "
         "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
         "a=rtpmap:104 H264/90000\r\n"
         "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
         "a=rtpmap:105 rtx/90000\r\na=fmtp:105 apt=104\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n",
         true, 102, 103, 1, 4},
        {"aiortc-like: 106 with rtx, mid only, extmap with direction",
         "m=video 9 UDP/TLS/RTP/SAVPF 106 107\r\na=mid:0\r\n"
         "a=extmap:3/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=rtpmap:106 h264/90000\r\n"
         "a=fmtp:106 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:107 rtx/90000\r\na=fmtp:107 apt=106\r\n",
         true, 106, 107, 3, 0},
        {"no rtx kept",
         "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=mid:0\r\na=rtpmap:127 H264/90000\r\n"
         "a=fmtp:127 packetization-mode=1\r\n",
         true, 127, -1, 0, 0},
        {"mode 0 only",
         "m=video 9 UDP/TLS/RTP/SAVPF 104 105 108\r\na=mid:0\r\na=rtpmap:104 H264/90000\r\n"
         "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
         "a=rtpmap:105 rtx/90000\r\na=fmtp:105 apt=104\r\n"
         "a=rtpmap:108 H264/90000\r\na=fmtp:108 profile-level-id=42e01f\r\n",
         false, 0, -1, 0, 0},
        {"vp8 only, no rtx",
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n", true, 96, -1, 0,
         0, VideoCodec::VP8},
        {"firefox-like: vp8, av1, vp9 with rtx",
         "m=video 9 UDP/TLS/RTP/SAVPF 45 96 98 46 97 99\r\na=mid:0\r\n"
         "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:7 "
         "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtpmap:45 AV1/90000\r\na=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n"
         "a=rtpmap:46 rtx/90000\r\na=fmtp:46 apt=45\r\n"
         "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
         "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n",
         true, 96, 97, 3, 7, VideoCodec::VP8},
        {"vp8 first, mode 1 h264 after: h264",
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\na=mid:0\r\n"
         "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
         "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n",
         true, 102, 103, 0, 0},
        {"mode 0 h264 and vp8: vp8",
         "m=video 9 UDP/TLS/RTP/SAVPF 104 96 97\r\na=mid:0\r\n"
         "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0\r\n"
         "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
         true, 96, 97, 0, 0, VideoCodec::VP8},
        {"vp9 and av1 only",
         "m=video 9 UDP/TLS/RTP/SAVPF 45 98 99\r\na=mid:0\r\na=rtpmap:45 AV1/90000\r\n"
         "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n"
         "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n",
         false, 0, -1, 0, 0},
        {"rejected vp8", "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n",
         false, 0, -1, 0, 0},
        {"rejected",
         "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 packetization-mode=1\r\n",
         false, 0, -1, 0, 0},
        {"inactive",
         "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=inactive\r\n"
         "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n",
         false, 0, -1, 0, 0},
        {"no video section", "", false, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        auto d = sdp::parse(answerText(c.video));
        ASSERT_TRUE(d.ok()) << c.name;
        Binding b = bind(*d, "0");
        EXPECT_EQ(b.bound, c.bound) << c.name;
        if (!c.bound) {
            EXPECT_EQ(b.codec, VideoCodec::None) << c.name;
            continue;
        }
        EXPECT_EQ(b.codec, c.codec) << c.name;
        EXPECT_EQ(b.payloadType, c.pt) << c.name;
        EXPECT_EQ(b.rtxPayloadType, c.rtx) << c.name;
        EXPECT_EQ(b.midExtension, c.midExt) << c.name;
        EXPECT_EQ(b.transportCcExtension, c.twccExt) << c.name;
        EXPECT_EQ(b.mid, "0") << c.name;
    }
}

TEST(MediaSection, OurTestAnswerBindsAsABrowserAnswerDoes) {
    const sdp::LocalTransport& local = kLocal;
    auto offer = sdp::parse(
        sdp::write(local, 1, {offerSection(sampleOffer()), sdp::applicationSection("1")}));
    ASSERT_TRUE(offer.ok());
    struct Case {
        AnswerChoice choice;
        bool bound;
        int pt, rtx, twcc;
    };
    const Case cases[] = {{{1, true}, true, 102, 103, 4},
                          {{1, false}, true, 102, 103, 0},
                          {{0, true}, false, 0, 0, 0},
                          {{1, true, VideoCodec::VP8}, true, 96, 97, 4}};
    for (const Case& c : cases) {
        sdp::Section a = answerSection(offer->media[0], "0", c.choice);
        auto answer = sdp::parse(sdp::write(local, 2, {a, sdp::applicationSection("1")}));
        ASSERT_TRUE(answer.ok());
        Binding b = bind(*answer, "0");
        EXPECT_EQ(b.bound, c.bound);
        if (!c.bound) continue;
        EXPECT_EQ(b.codec, c.choice.codec);
        EXPECT_EQ(b.payloadType, c.pt);
        EXPECT_EQ(b.rtxPayloadType, c.rtx);
        EXPECT_EQ(b.midExtension, 1);
        EXPECT_EQ(b.transportCcExtension, c.twcc);
    }
}

}  // namespace
}  // namespace qr::rtc::media
