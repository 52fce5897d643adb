// Running the JPEG loop on a thread of its own, as the peer connection does.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop_signal.h"
#include "capture/jpeg_loop.h"
#include "rtc/data_channel.h"
#include "support/log_lines.h"

namespace qr::testing {

using namespace std::chrono_literals;
using testsupport::LogLines;

// The loop on a thread of its own, as the peer connection runs it; the
// destructor raises the stop signal and joins.
class LoopRun {
  public:
    LoopRun(capture::Grabber& g, std::function<int64_t()> display, capture::JpegLoopSettings s,
            rtc::DataChannel& ch)
        : stop_(StopSignal::make()), display_(std::move(display)) {
        auto stop = stop_;
        thread_ = std::jthread([&g, this, s, &ch, stop] {
            capture::captureLoopJPEG(g, display_, s, *stop, ch);
            ended_.set_value();
        });
        endedFuture_ = ended_.get_future();
    }
    ~LoopRun() { stop_->raise(); }
    void stop() { stop_->raise(); }
    bool endsWithin(std::chrono::milliseconds d) {
        return endedFuture_.wait_for(d) == std::future_status::ready;
    }
    bool ended() { return endsWithin(0ms); }

  private:
    StopPtr stop_;
    std::function<int64_t()> display_;
    std::promise<void> ended_;
    std::future<void> endedFuture_;
    std::jthread thread_;
};

}  // namespace qr::testing
