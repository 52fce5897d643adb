// Every line the process logger writes while a LogLines lives, without the
// date prefix and with its line feed. Lines may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace qr::testsupport {

class LogLines {
  public:
    LogLines()
        : capture_([this](std::string_view line) {
              std::lock_guard lock(linesMutex_);
              lines_.emplace_back(line);
          }) {}

    // The lines so far.
    std::vector<std::string> lines() {
        std::lock_guard lock(linesMutex_);
        return lines_;
    }
    // The lines so far, forgetting them.
    std::vector<std::string> take() {
        std::lock_guard lock(linesMutex_);
        return std::exchange(lines_, {});
    }
    // How many lines so far are exactly `line` (with its line feed).
    int count(std::string_view line) {
        std::lock_guard lock(linesMutex_);
        int n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }
    bool has(std::string_view line) { return count(line) > 0; }

  private:
    std::mutex linesMutex_;  // guards lines_
    std::vector<std::string> lines_;
    log::Capture capture_;  // last: it stops feeding lines_ before lines_ goes
};

}  // namespace qr::testsupport
