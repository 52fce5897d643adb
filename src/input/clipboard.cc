#include "input/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "proc/child.h"

namespace qr::input {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// A tool that exits before reading everything must not end the process
// through SIGPIPE: it is blocked for this thread around the write and a
// pending one is taken back, leaving the process's disposition alone.
Error writeAll(int fd, std::string_view text, Clock::time_point deadline) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    Error result;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            int left = msLeft(deadline);
            if (left == 0) {
                result = Error("clipboard: the tool did not read its input");
                break;
            }
            ::poll(&p, 1, left);
            continue;
        }
        int err = errno;
        if (err == EPIPE) {
            timespec zero{};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        result = Error(std::string("clipboard: write: ") + std::strerror(err));
        break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

bool waylandIn(const std::optional<std::vector<std::string>>& env) {
    if (!env) {
        const char* w = std::getenv("WAYLAND_DISPLAY");
        return w != nullptr && *w != '\0';
    }
    return std::any_of(env->begin(), env->end(), [](const std::string& kv) {
        return kv.starts_with("WAYLAND_DISPLAY=") && kv.size() > 16;
    });
}

ClipboardOptions withTools(ClipboardOptions o) {
    if (o.tools.empty()) o.tools = clipboardTools(o.env);
    return o;
}

class SystemClipboard final : public Clipboard {
  public:
    explicit SystemClipboard(ClipboardOptions options) : options_(withTools(std::move(options))) {}

    Error setText(std::string_view text) override {
        Error last("clipboard: no clipboard tool found");
        for (const ClipboardTool& tool : options_.tools) {
            Outcome how = Outcome::Failed;
            Error err = runTool(tool, text, how);
            if (!err) return {};
            if (how != Outcome::Missing) last = std::move(err);
            if (how == Outcome::TimedOut) break;  // the wait is not spent twice
        }
        return last;
    }

  private:
    enum class Outcome { Failed, Missing, TimedOut };

    Error runTool(const ClipboardTool& tool, std::string_view text, Outcome& how) {
        proc::Spec launch;
        launch.program = tool.program;
        launch.args = tool.args;
        launch.env = options_.env;
        launch.in = proc::Stream::Pipe;
        launch.out = proc::Stream::Null;
        launch.err = proc::Stream::Null;
        proc::Spawned started = proc::spawn(launch);
        if (!started) {
            if (started.failed == proc::SpawnStep::Start && started.error == ENOENT)
                how = Outcome::Missing;
            return started.toError(launch);
        }
        proc::Child& child = started.child;
        const Clock::time_point deadline = Clock::now() + options_.wait;
        Error written;
        {
            UniqueFd in = child.takeStdin();
            int flags = ::fcntl(in.get(), F_GETFL);
            if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
            written = writeAll(in.get(), text, deadline);
        }  // closed: the tool sees the end of its input
        std::optional<proc::ExitStatus> status = child.waitUntil(deadline);
        if (!status) {
            // The tool itself alone: a child it left to own the clipboard
            // must live on.
            child.kill(proc::KillTarget::Process);
            child.wait();
            how = Outcome::TimedOut;
            return Error("clipboard: " + tool.program + " did not finish in time");
        }
        if (written) return written;
        if (!status->exited() || status->code != 0)
            return Error("clipboard: " + tool.program + " failed");
        if (tool.readArgs.empty()) return {};
        return awaitHeld(tool, text, deadline, how);
    }

    // Asks the tool for the clipboard until it prints `text`, first at
    // once, then every 10 ms up to 100.
    Error awaitHeld(const ClipboardTool& tool, std::string_view text, Clock::time_point deadline,
                    Outcome& how) {
        auto pause = std::chrono::milliseconds(10);
        for (;;) {
            if (auto held = readClipboard(tool, deadline); held && *held == text) return {};
            if (Clock::now() + pause >= deadline) {
                how = Outcome::TimedOut;
                return Error("clipboard: " + tool.program + " did not take the clipboard in time");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }

    // What the tool prints for the clipboard now; nullopt when it failed or
    // did not finish by the deadline.
    std::optional<std::string> readClipboard(const ClipboardTool& tool,
                                             Clock::time_point deadline) {
        proc::Spec launch;
        launch.program = tool.program;
        launch.args = tool.readArgs;
        launch.env = options_.env;
        launch.in = proc::Stream::Null;
        launch.out = proc::Stream::Pipe;
        launch.err = proc::Stream::Null;
        proc::Spawned started = proc::spawn(launch);
        if (!started) return std::nullopt;
        proc::Child& child = started.child;
        std::string out;
        bool complete = false;
        {
            UniqueFd fd = child.takeStdout();
            char buf[65536];
            for (;;) {
                pollfd p{fd.get(), POLLIN, 0};
                int left = msLeft(deadline);
                if (left == 0 || ::poll(&p, 1, left) <= 0) break;
                ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    complete = n == 0;
                    break;
                }
                out.append(buf, static_cast<size_t>(n));
            }
        }
        std::optional<proc::ExitStatus> status = child.waitUntil(deadline);
        if (!status) {
            child.kill(proc::KillTarget::Process);
            child.wait();
            return std::nullopt;
        }
        if (!complete || !status->exited() || status->code != 0) return std::nullopt;
        return out;
    }

    const ClipboardOptions options_;
};

}  // namespace

std::vector<ClipboardTool> clipboardTools(const std::optional<std::vector<std::string>>& env) {
    std::vector<ClipboardTool> tools = {
        {"xclip", {"-selection", "clipboard", "-i"}, {"-selection", "clipboard", "-o"}},
        {"xsel", {"--clipboard", "--input"}, {"--clipboard", "--output"}},
    };
    if (waylandIn(env)) tools.push_back({"wl-copy", {}, {}});
    return tools;
}

ClipboardPtr makeSystemClipboard(ClipboardOptions options) {
    return std::make_shared<SystemClipboard>(std::move(options));
}

}  // namespace qr::input
