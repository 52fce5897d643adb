// Every line the process logger writes while a LogLines lives, without the
// date prefix and with its line feed. Lines may come from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "support/watched.h"

namespace qr::testsupport {

class LogLines {
  public:
    using Lines = std::vector<std::string>;

    LogLines()
        : capture_([this](std::string_view line) {
              lines_.update([&](Lines& all) { all.emplace_back(line); });
          }) {}

    // The lines so far.
    Lines lines() const { return lines_.get(); }
    // The lines so far, forgetting them.
    Lines take() {
        Lines out;
        lines_.update([&](Lines& all) { out = std::exchange(all, {}); });
        return out;
    }
    // How many lines so far are exactly `line` (with its line feed).
    int count(std::string_view line) const {
        Lines all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    bool has(std::string_view line) const { return count(line) > 0; }
    // Blocks until holds(lines) is true or the timeout passes (see Watched).
    template <class Pred>
    bool waitFor(Pred&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return lines_.waitFor(std::forward<Pred>(holds), timeout);
    }

  private:
    Watched<Lines> lines_;
    log::Capture capture_;  // last: it stops feeding lines_ before lines_ goes
};

}  // namespace qr::testsupport
