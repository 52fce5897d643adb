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
// channel; the upload steps run there, each pull on a thread owned by the
// FileXfer. The handler holds the channel and the FileXfer weakly.
#pragma once

#include <memory>

#include "files/file_xfer.h"
#include "rtc/data_channel.h"
#include "statuswin/status_win.h"

namespace qr::files {

// Installs the message handler; posts "put" and "get" to `win` (absent on
// this platform: the posts are dropped).
void setupFileChannel(const rtc::DataChannelPtr& channel, const std::shared_ptr<FileXfer>& fx,
                      statuswin::StatusWinPtr win);

}  // namespace qr::files
