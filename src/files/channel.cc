#include "files/channel.h"

#include <fmt/core.h>

#include <string>
#include <utility>

#include "files/file_msg.h"

namespace qr::files {

void setupFileChannel(const rtc::DataChannelPtr& channel, const std::shared_ptr<FileXfer>& fx,
                      statuswin::StatusWinPtr win) {
    std::weak_ptr<rtc::DataChannel> weak = channel;
    std::weak_ptr<FileXfer> weakFx = fx;
    channel->onMessage([weak, weakFx, win = std::move(win)](const rtc::Message& m) {
        auto x = weakFx.lock();
        if (!x) return;
        if (m.binary) {
            x->writeChunk(m.data);
            return;
        }
        auto msg = decodeFileMsg(m.data);
        if (!msg) return;
        auto ch = weak.lock();
        if (!ch) return;
        if (msg->T == "end") {
            if (Error e = x->endRecv()) {
                sendFileMsg(*ch, "err", "", "", 0, "写入失败: " + e.text());
            } else {
                sendFileMsg(*ch, "put-ack", "", "", 0, "");
            }
        } else if (msg->T == "get") {
            statuswin::Cmd(win, "对方取回文件 " + msg->Path);
            x->startPull(std::move(ch), std::move(msg->Path));
        } else if (msg->T == "put") {
            statuswin::Cmd(win,
                           fmt::format("接收文件 {} ({} 字节) → 接收目录", msg->Name, msg->Size));
            x->beginRecv(msg->Name, msg->Size);
        }
    });
}

}  // namespace qr::files
