#include "shell/channel.h"

#include <fmt/core.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "json/record.h"

namespace qr::shell {

namespace {

using namespace std::chrono_literals;

bool channelOpen(const rtc::DataChannel& ch) { return ch.readyState() == rtc::ChannelState::Open; }

std::string hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// The byte length of the white space character at s[i], or 0. The same set
// as text::trimSpace (Unicode's White_Space property); base has no splitter.
size_t spaceAt(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c < 0xC2) return 0;
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        unsigned char d = at(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string brief(std::string_view command) {
    std::string out;
    size_t i = 0;
    while (i < command.size()) {
        if (size_t n = spaceAt(command, i)) {
            i += n;
            continue;
        }
        size_t start = i;
        while (i < command.size() && spaceAt(command, i) == 0) ++i;
        if (!out.empty()) out += ' ';
        out.append(command.substr(start, i - start));
    }
    if (out.size() <= kBriefBytes) return out;
    // On a whole character, so the log line stays valid UTF-8.
    return std::string(text::prefixWholeRunes(out, kBriefBytes)) + "\xE2\x80\xA6";
}

std::string currentUser() {
    for (const char* name : {"USERNAME", "USER"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "";
}

ShellInfo makeShellInfo() {
    ShellInfo info;
    info.Hostname = hostname();
    info.User = currentUser();
    return info;
}

int timeoutSeconds(int64_t requested) {
    if (requested <= 0) return kDefaultTimeoutSeconds;
    if (requested > kMaxTimeoutSeconds) return kMaxTimeoutSeconds;
    return static_cast<int>(requested);
}

Error sendShell(rtc::DataChannel& channel, int64_t id, std::string_view t, std::string_view data,
                std::optional<int64_t> code, std::string_view err, const FlowControl& flow) {
    ShellEvent ev{id, std::string(t), std::string(data), code, std::string(err)};
    std::string text = json::encode(ev);
    // A congested channel slows the command down instead of filling memory:
    // each check waits for the channel's low-amount signal, at most one
    // interval.
    struct Low {
        std::mutex m;
        std::condition_variable cv;
        bool fired = false;
    };
    std::shared_ptr<Low> low;
    for (int i = 0; i < flow.tries; ++i) {
        if (channel.bufferedAmount() < flow.highWater) break;
        if (!channelOpen(channel)) return Error("channel closed");
        bool armed = false;
        if (low) {
            std::lock_guard lock(low->m);
            armed = !low->fired;
        }
        if (!armed) {
            low = std::make_shared<Low>();
            channel.onBufferedAmountLow(flow.highWater > 0 ? flow.highWater - 1 : 0, [low] {
                {
                    std::lock_guard lock(low->m);
                    low->fired = true;
                }
                low->cv.notify_all();
            });
        }
        std::unique_lock lock(low->m);
        low->cv.wait_for(lock, flow.interval, [&] { return low->fired; });
    }
    return channel.sendText(text);
}

void runShell(const rtc::DataChannelPtr& channel, const std::shared_ptr<std::atomic<bool>>& closed,
              const ShellReq& req, ShellRunner& runner, ActivitySink* activity,
              const RunTuning& tuning) {
    auto exitEvent = [&](int64_t code, std::string_view err) {
        sendShell(*channel, req.ID, "exit", "", code, err);
    };
    auto refuse = [&](const std::string& text) {
        exitEvent(-1, text);
        runner.audit(req.Command, -1, 0ns, text);
    };

    if (text::trimSpace(req.Command).empty()) return refuse("空命令");
    // Held to the end of this function: after the last event and the record.
    auto slot = runner.trySlot();
    if (!slot) return refuse(fmt::format("并发已满(同时最多 {} 条命令)", kCommandSlots));
    // No process starts for a request that could not be audited.
    if (!runner.auditable()) return refuse("审计文件不可写, 拒绝执行(防无痕命令)");

    std::string shell = (req.Shell.empty() || req.Shell == "auto") ? "sh" : req.Shell;
    log::printf("shell exec (shell={}): {}", text::logSafe(shell),
                text::logSafe(brief(req.Command)));
    if (activity) {
        try {
            activity->postActivity(req.Label.empty() ? brief(req.Command) : req.Label);
        } catch (...) {
        }
    }
    int d = timeoutSeconds(req.Timeout);

    RunRequest run;
    run.shell = shell;
    run.command = req.Command;
    run.timeoutSeconds = d;
    run.send = [&](std::string_view kind, std::string_view text) {
        return sendShell(*channel, req.ID, kind, text, std::nullopt, "");
    };
    run.channelOpen = [&] { return channelOpen(*channel); };
    run.channelClosed = closed;
    RunResult r = runProcess(run, tuning);

    if (!r.startFailure.empty()) return refuse(r.startFailure);
    const RunOutcome& o = r.outcome;
    if (o.timedOut) {
        sendShell(*channel, req.ID, "err", fmt::format("[超时 {}s, 进程已终止]\n", d), std::nullopt,
                  "");
        exitEvent(-1, "timeout");
        runner.audit(req.Command, -1, o.elapsed, "timeout");
        return;
    }
    if (o.truncated)
        sendShell(
            *channel, req.ID, "err",
            fmt::format("\n[输出超过 {} 字节上限, 已截断; 请用 Select-Object -First N / more, "
                        "或重定向到文件后分段取回]",
                        kOutputCap),
            std::nullopt, "");
    exitEvent(o.exitCode, "");
    runner.audit(req.Command, o.exitCode, o.elapsed, "");
}

void setupShellChannel(const rtc::DataChannelPtr& channel,
                       const std::shared_ptr<ShellRunner>& runner, ShellGrant grant,
                       const ActivitySinkPtr& activity) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<rtc::DataChannel> weak = channel;
    channel->onClose([closed] { closed->store(true); });
    if (grant != ShellGrant::Granted) {
        channel->onMessage([](const rtc::Message&) {});
        return;
    }
    // Built once: an "info" request gets what the channel got when it opened.
    auto infoText = std::make_shared<const std::string>(json::encode(makeShellInfo()));
    channel->onOpen([weak, infoText] {
        if (auto ch = weak.lock()) ch->sendText(*infoText);
    });
    std::weak_ptr<ShellRunner> weakRunner = runner;
    channel->onMessage([weak, weakRunner, closed, infoText, activity](const rtc::Message& m) {
        if (m.binary) return;
        auto req = json::decode<ShellReq>(m.data);
        if (!req) return;
        auto ch = weak.lock();
        auto r = weakRunner.lock();
        if (!ch || !r) return;
        if (req->T == "info") {
            ch->sendText(*infoText);
            return;
        }
        ShellRunner* rp = r.get();
        rp->startRequest([ch, closed, request = std::move(*req), rp, activity] {
            runShell(ch, closed, request, *rp, activity.get());
        });
    });
}

}  // namespace qr::shell
