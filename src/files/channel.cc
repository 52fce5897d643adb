#include "files/channel.h"

#include <fmt/core.h>

#include <string>
#include <utility>

#include "files/file_msg.h"

namespace qr::files {

void setupFileChannel(const rtc::DataChannelPtr& channel, const std::shared_ptr<FileXfer>& fx,
                      ActivitySinkPtr activity) {
    std::weak_ptr<rtc::DataChannel> weak = channel;
    std::weak_ptr<FileXfer> weakFx = fx;
    auto lane = std::make_shared<PullLane>(weak);
    auto report = [activity = std::move(activity)](std::string_view text) {
        if (activity) activity->postActivity(text);
    };
    channel->onMessage([weak, weakFx, lane, report](const rtc::Message& m) {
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
            report("对方取回文件 " + msg->Path);
            x->queuePull(lane, std::move(msg->Path));
        } else if (msg->T == "put") {
            report(fmt::format("接收文件 {} ({} 字节) → 接收目录", msg->Name, msg->Size));
            x->beginRecv(msg->Name, msg->Size);
        }
    });
}

}  // namespace qr::files
