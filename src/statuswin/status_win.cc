#include "statuswin/status_win.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <utility>

namespace qr::statuswin {
namespace {

std::string clock() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

StatusWin::StatusWin(UniqueFd fd) : in_(std::move(fd)) {}

StatusWin::~StatusWin() = default;

void StatusWin::setDone() {
    std::lock_guard lock(mu_);
    done_ = true;
}

void StatusWin::post(const json::Value& object) {
    std::lock_guard lock(mu_);
    if (done_ || !in_) return;
    std::string line = json::write(object);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(in_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

void State(const StatusWinPtr& win, std::string_view text) {
    if (!win) return;
    win->post(json::Value::sortedObject({{"state", json::Value::string(std::string(text))},
                                         {"t", json::Value::string("state")},
                                         {"time", json::Value::string(clock())}}));
}

void Cmd(const StatusWinPtr& win, std::string_view text) {
    if (!win) return;
    win->post(json::Value::sortedObject({{"t", json::Value::string("cmd")},
                                         {"text", json::Value::string(std::string(text))},
                                         {"time", json::Value::string(clock())}}));
}

void ActivityLine::postActivity(std::string_view text) { Cmd(win_, text); }

}  // namespace qr::statuswin
