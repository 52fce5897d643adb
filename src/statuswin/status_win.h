// The feed to a local status window: one JSON object per line on the window's
// input. No status window exists on this platform, so the agent's feed is
// always absent and every post is dropped; the posts are made all the same.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/activity_sink.h"
#include "base/unique_fd.h"
#include "json/value.h"

namespace qr::statuswin {

class StatusWin {
  public:
    // Writes to `fd`, which closes with the feed.
    explicit StatusWin(UniqueFd fd);
    ~StatusWin();
    StatusWin(const StatusWin&) = delete;
    StatusWin& operator=(const StatusWin&) = delete;

    // The window has gone: later posts are dropped.
    void setDone();

    // Writes one line: the object's JSON and a line feed, in one write.
    // Encoding or write failures are ignored.
    void post(const json::Value& object);

  private:
    std::mutex mu_;  // serialises posts; guards in_ and done_
    UniqueFd in_;
    bool done_ = false;
};

using StatusWinPtr = std::shared_ptr<StatusWin>;

// The activity line of `win` (its Cmd posts) as a channel's activity sink;
// every post is dropped when `win` is absent.
class ActivityLine final : public ActivitySink {
  public:
    explicit ActivityLine(StatusWinPtr win) : win_(std::move(win)) {}
    void postActivity(std::string_view text) override;

  private:
    const StatusWinPtr win_;
};

// {"state":text,"t":"state","time":"HH:MM:SS"}; nothing when `win` is absent.
void State(const StatusWinPtr& win, std::string_view text);
// {"t":"cmd","text":text,"time":"HH:MM:SS"}; nothing when `win` is absent.
void Cmd(const StatusWinPtr& win, std::string_view text);

}  // namespace qr::statuswin
