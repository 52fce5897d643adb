// Where a channel reports what the viewer does (an upload, a pull, a shell
// command), one line of text each: the status feed's activity line in the
// agent.
#pragma once

#include <memory>
#include <string_view>

namespace qr {

// Called on the channel's threads; must not block.
class ActivitySink {
  public:
    virtual ~ActivitySink() = default;
    virtual void postActivity(std::string_view text) = 0;
};

using ActivitySinkPtr = std::shared_ptr<ActivitySink>;

}  // namespace qr
