// The "shell" data channel: the console's requests and the agent's answers.
//
// Every message is a text message holding one JSON object: ShellReq from the
// console, ShellInfo and ShellEvent from the agent (records.h). For every
// readable request that is not an "info" request exactly one "exit" event is
// sent, as its last event; unreadable messages get no answer at all.
//
// Threads: the channel's handlers run on the WebRTC layer's threads and
// never block; each command request is answered by runShell on a task of
// the shell runner. sendShell may be called from any thread at once and
// holds no lock while sending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/activity_sink.h"
#include "base/error.h"
#include "rtc/data_channel.h"
#include "shell/process.h"
#include "shell/records.h"
#include "shell/runner.h"

namespace qr::shell {

inline constexpr int kDefaultTimeoutSeconds = 120;
inline constexpr int kMaxTimeoutSeconds = 900;
inline constexpr size_t kBriefBytes = 160;

// Whether the shell capability was granted to the console.
enum class ShellGrant { Denied, Granted };

// Installs the channel's open, close and message handlers and returns at
// once. The info record is built here, once. Each command's one-line form
// goes to `activity` (none: nowhere) on its request task. Denied: every message is
// dropped and nothing is sent. The handlers hold the channel weakly.
void setupShellChannel(const rtc::DataChannelPtr& channel,
                       const std::shared_ptr<ShellRunner>& runner, ShellGrant grant,
                       const ActivitySinkPtr& activity);

// Answers one command request: the refusals, the slot, the audit gate, the
// run and the closing report, then the audit record. Blocks until done.
// `activity` may be null.
void runShell(const rtc::DataChannelPtr& channel, const std::shared_ptr<std::atomic<bool>>& closed,
              const ShellReq& req, ShellRunner& runner, ActivitySink* activity,
              const RunTuning& tuning = {});

// How a send waits for a congested channel.
struct FlowControl {
    uint64_t highWater = 2097152;  // a send waits while this much or more is queued
    // Between checks; the channel's low-amount signal ends a wait early.
    std::chrono::nanoseconds interval = std::chrono::milliseconds(50);
    int tries = 200;  // then the event is sent regardless
};

// Sends one ShellEvent. Waits while the channel's queue is at the high
// water mark, returning "channel closed" if the channel is found not open
// while waiting; otherwise returns the channel's own send result.
Error sendShell(rtc::DataChannel& channel, int64_t id, std::string_view t, std::string_view data,
                std::optional<int64_t> code, std::string_view err, const FlowControl& flow = {});

// The one-line form of a command: runs of white space become one space, the
// ends are trimmed, and more than 160 bytes are cut after the last whole
// character that ends at or before byte 160, plus "…". Escaped for a log line
// (text::logSafe) it is at most 4 × 163 bytes, so the log never cuts it again.
std::string brief(std::string_view command);

// USERNAME if set and not empty, else USER if set and not empty, else "".
std::string currentUser();

// The info record of this machine, as of now.
ShellInfo makeShellInfo();

// The deadline of a request: 120 for 0 or less, at most 900.
int timeoutSeconds(int64_t requested);

}  // namespace qr::shell
