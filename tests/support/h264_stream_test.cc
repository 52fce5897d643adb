#include "support/h264_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qr::testsupport {
namespace {

bool has(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it != argv.end() && it + 1 != argv.end() && it[1] == value;
}

TEST(H264Stream, OptionsBecomeFFmpegArguments) {
    H264Stream s;
    auto plain = h264Command(s, "/x/out.h264");
    EXPECT_EQ(plain.front(), "ffmpeg");
    EXPECT_EQ(plain.back(), "/x/out.h264");
    EXPECT_TRUE(has(plain, "-i", "testsrc2=size=320x240:rate=30"));
    EXPECT_TRUE(has(plain, "-frames:v", "30"));
    EXPECT_TRUE(has(plain, "-profile:v", "baseline"));
    EXPECT_TRUE(has(plain, "-bsf:v", "h264_metadata=aud=insert"));
    for (const char* flag : {"-preset", "-tune", "-x264-params", "-g"})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), flag), 0) << flag;

    s.width = 1600;
    s.height = 900;
    s.fps = 8;
    s.frames = 16;
    s.slices = 4;
    s.gop = 16;
    s.lowLatency = true;
    auto all = h264Command(s, "out.h264");
    EXPECT_TRUE(has(all, "-i", "testsrc2=size=1600x900:rate=8"));
    EXPECT_TRUE(has(all, "-frames:v", "16"));
    EXPECT_TRUE(has(all, "-preset", "veryfast"));
    EXPECT_TRUE(has(all, "-tune", "zerolatency"));
    EXPECT_TRUE(has(all, "-x264-params", "slices=4"));
    EXPECT_TRUE(has(all, "-g", "16"));
}

TEST(H264Stream, EveryFrameBeginsWithADelimiter) {
    TempDir dir("qr-h264-stream");
    H264Stream s;
    s.frames = 5;
    auto bytes = encodeH264(s, dir.file("s.h264"));
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 9};
    ASSERT_GE(bytes->size(), aud.size());
    EXPECT_TRUE(std::equal(aud.begin(), aud.end(), bytes->begin()));
    int delimiters = 0;
    for (auto it = bytes->begin();
         (it = std::search(it, bytes->end(), aud.begin(), aud.end())) != bytes->end(); ++it)
        ++delimiters;
    EXPECT_EQ(delimiters, 5);
}

TEST(H264Stream, AFailedEncodeIsAnErrorWithFFmpegsWords) {
    TempDir dir("qr-h264-stream");
    auto bytes = encodeH264(H264Stream{}, dir.file("missing/s.h264"));
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().text().find("ffmpeg exited with"), std::string::npos)
        << bytes.error().text();
    EXPECT_GT(bytes.error().text().size(), std::string("ffmpeg exited with 1: ").size());
}

}  // namespace
}  // namespace qr::testsupport
