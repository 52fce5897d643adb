// Whether a captured frame shows the pattern that the desktop helpers draw
// (support/pattern.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/frame.h"
#include "support/pattern.h"

namespace qr::testing {

// How many pixels of the frame differ (by more than `tolerance` on a channel,
// or alpha not 255) from patternPixel at root position (originX + x, originY + y).
inline ::testing::AssertionResult showsPattern(const capture::Frame& f, int64_t originX,
                                               int64_t originY, uint32_t seed, int tolerance = 0) {
    int64_t bad = 0;
    std::string first;
    for (int64_t y = 0; y < f.height(); ++y)
        for (int64_t x = 0; x < f.width(); ++x) {
            const uint8_t* p = f.at(x, y);
            testsupport::Rgb want = testsupport::patternPixel(originX + x, originY + y, seed);
            bool ok = std::abs(p[0] - want.r) <= tolerance &&
                      std::abs(p[1] - want.g) <= tolerance &&
                      std::abs(p[2] - want.b) <= tolerance && p[3] == 255;
            if (!ok && bad++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                        std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                        std::to_string(p[2]) + "," + std::to_string(p[3]) + " want " +
                        std::to_string(want.r) + "," + std::to_string(want.g) + "," +
                        std::to_string(want.b) + ",255";
        }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels differ, first " << first;
}

}  // namespace qr::testing
