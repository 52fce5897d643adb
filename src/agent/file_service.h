// The file transfer state as the peer session uses it: the "file" channel's
// handlers with their activity line, and the reset at every teardown.
#pragma once

#include <memory>

#include "base/activity_sink.h"
#include "files/file_xfer.h"
#include "session/services.h"

namespace qr::agent {

class XferFileService final : public session::FileService {
  public:
    XferFileService(std::shared_ptr<files::FileXfer> fx, ActivitySinkPtr activity);
    void setup(const rtc::DataChannelPtr& channel) override;
    void reset() override;

  private:
    const std::shared_ptr<files::FileXfer> fx_;
    const ActivitySinkPtr activity_;
};

}  // namespace qr::agent
