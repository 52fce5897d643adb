// A test desktop: a real Xvfb with the helper connected, the monitors laid
// out and a known pattern drawn over the whole screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/frame.h"
#include "pattern.h"
#include "xvfb.h"

namespace qr::testing {

struct Desktop {
    Xvfb server;
    DesktopHelper helper;

    // Starts the server and the helper and runs each helper command; fails
    // the current test on any error.
    ::testing::AssertionResult start(const Xvfb::Options& options,
                                     const std::vector<std::string>& commands) {
        if (!server.start(options)) return ::testing::AssertionFailure() << "Xvfb did not start";
        return connect(commands);
    }
    ::testing::AssertionResult connect(const std::vector<std::string>& commands) {
        if (!helper.start(server.name()))
            return ::testing::AssertionFailure() << "helper did not start";
        for (const auto& c : commands) {
            std::string err = helper.command(c);
            if (!err.empty()) return ::testing::AssertionFailure() << c << ": " << err;
        }
        return ::testing::AssertionSuccess();
    }
};

// How many pixels of the frame differ (by more than `tolerance` on a channel,
// or alpha not 255) from patternPixel at root position (originX + x, originY + y).
inline ::testing::AssertionResult showsPattern(const capture::Frame& f, int64_t originX,
                                               int64_t originY, uint32_t seed, int tolerance = 0) {
    int64_t bad = 0;
    std::string first;
    for (int64_t y = 0; y < f.height(); ++y)
        for (int64_t x = 0; x < f.width(); ++x) {
            const uint8_t* p = f.at(x, y);
            Rgb want = patternPixel(originX + x, originY + y, seed);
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
