// The "file" data channel: uploads into the receive directory and pulls
// out of the pull directory.
//
// From the viewer: text {"t":"put","name","size"} then the bytes as binary
// messages, then {"t":"end"}; and {"t":"get","path"}. From the agent:
// "put-ack" or "err" (with "msg") for an "end"; for a "get" either "err",
// or "begin" (base name and size), the bytes in binary messages of at most
// 16 KiB, and "end" (base name). A "put" gets no answer of its own.
// Undecodable text and unknown kinds are ignored without a word.
//
// Threads: the handler runs on the WebRTC layer's delivery thread for the
// channel; the upload steps run there, the channel's pulls one after another
// on a worker owned by the FileXfer. The handler holds the channel and the
// FileXfer weakly.
#pragma once

#include <memory>

#include "base/activity_sink.h"
#include "files/file_xfer.h"
#include "rtc/data_channel.h"

namespace qr::files {

// Installs the message handler. The handler reports the viewer's activity
// ("put" and "get") to `activity` on the delivery thread; none: nothing is
// reported.
void setupFileChannel(const rtc::DataChannelPtr& channel, const std::shared_ptr<FileXfer>& fx,
                      ActivitySinkPtr activity);

}  // namespace qr::files
