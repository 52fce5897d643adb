// The 10-second video summary line: when it is due and what it says.
#include "session/video_summary.h"

#include <gtest/gtest.h>

namespace qr::session {
namespace {

using namespace std::chrono_literals;

TEST(VideoSummary, ALineEveryTenSecondsWithTheRatesSinceTheLastOne) {
    VideoSummary s;
    const auto t0 = VideoSummary::Clock::time_point(100s);
    EXPECT_FALSE(s.due(t0)) << "the first call starts the interval";
    EXPECT_FALSE(s.due(t0 + 9s));
    ASSERT_TRUE(s.due(t0 + 10s));
    rtc::VideoTrackStats st;
    st.estimateBps = 1'850'000;
    st.sentBps = 1'700'000;
    st.samplesWritten = 298;
    st.rttSeconds = 0.0421;
    st.lossFraction = 0.003;
    EXPECT_EQ(s.line(st, t0 + 10s),
              "video: estimate 1.85 Mbit/s, sent 1.70 Mbit/s, 29.8 fps, rtt 42 ms, loss 0.3 %");
    EXPECT_FALSE(s.due(t0 + 15s));
    ASSERT_TRUE(s.due(t0 + 20s));
    st.samplesWritten = 298 + 150;
    EXPECT_NE(s.line(st, t0 + 20s).find(", 15.0 fps,"), std::string::npos);
}

}  // namespace
}  // namespace qr::session
