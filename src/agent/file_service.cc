#include "agent/file_service.h"

#include <utility>

#include "files/channel.h"

namespace qr::agent {

XferFileService::XferFileService(std::shared_ptr<files::FileXfer> fx, ActivitySinkPtr activity)
    : fx_(std::move(fx)), activity_(std::move(activity)) {}

void XferFileService::setup(const rtc::DataChannelPtr& channel) {
    files::setupFileChannel(channel, fx_, activity_);
}

void XferFileService::reset() { fx_->reset(); }

}  // namespace qr::agent
