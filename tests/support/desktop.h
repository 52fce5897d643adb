// A test desktop: a real Xvfb with the helper connected, the RandR monitors
// laid out and known colours drawn by the helper's commands (x_helper.cc).
// For GoogleTest tests: the results say what failed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xvfb.h"

namespace qr::testsupport {

struct Desktop {
    Xvfb server;
    DesktopHelper helper;

    // Starts the server and the helper and runs each helper command.
    ::testing::AssertionResult start(const Xvfb::Options& options,
                                     const std::vector<std::string>& commands) {
        if (!server.start(options)) return ::testing::AssertionFailure() << "Xvfb did not start";
        return connect(commands);
    }
    // The same on a server that may be killed and restarted (Xvfb::startHigh).
    ::testing::AssertionResult startHigh(const Xvfb::Options& options,
                                         const std::vector<std::string>& commands) {
        if (!server.startHigh(options))
            return ::testing::AssertionFailure() << "Xvfb did not start";
        return connect(commands);
    }
    // Starts the helper on the running server and runs each command.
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

}  // namespace qr::testsupport
