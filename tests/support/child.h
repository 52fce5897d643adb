// A child process for tests and benchmarks: a proc::Child whose standard
// streams are on pipes, /dev/null or this process's own, whose output is
// collected as text, and every wait on which is bounded by a deadline;
// killed and reaped by its destructor.
//
// Threads: the input side (write, closeInput), the output side (text,
// readLine, waitFor, drain) and the exit side (wait, kill) each touch state
// of their own, so three threads may use one side each; each side is used
// by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

// Not included here: X11's headers, which some users of this one include,
// define a macro by the name of one of its enumerators.
namespace qr::proc {
class Child;
struct ExitStatus;
}  // namespace qr::proc

namespace qr::testsupport {

// Where one standard stream of the child goes.
enum class Stream { Pipe, Null, Inherit };

// The child's output pipes.
enum class Output { Out = 0, Err = 1, Extra = 2 };

// Our environment without DISPLAY and WAYLAND_DISPLAY, plus `extra`
// ("NAME=value" each): for children that must find no desktop but the one
// a test gives them.
std::vector<std::string> environmentWithoutDisplay(const std::vector<std::string>& extra = {});

class Child {
  public:
    struct Options {
        // argv[0] is looked up on PATH; otherwise it is a path.
        bool searchPath = false;
        Stream in = Stream::Null;
        Stream out = Stream::Pipe;
        Stream err = Stream::Inherit;
        // When >= 0: one more pipe, whose write end is this fd in the child
        // (read as Output::Extra).
        int extraFd = -1;
        // Its own process group, so that everything it starts is killed with
        // it: kill() signals the group, and reaping the leader kills what is
        // left of it.
        bool ownGroup = false;
        // Variables set in this process's environment for the child; nullopt
        // removes one.
        std::map<std::string, std::optional<std::string>> env;
    };

    using Duration = std::chrono::milliseconds;
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

    Child(const std::vector<std::string>& argv, const Options& options);
    explicit Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return child_ != nullptr; }
    // Why it did not start ("" once started).
    const std::string& startError() const { return startError_; }
    pid_t pid() const;

    // Writes all of `text` to the child's stdin; false, with errno set
    // (ETIMEDOUT: it did not read for `timeout`), when that failed. A closed
    // pipe does not raise SIGPIPE in this process.
    bool write(std::string_view text, Duration timeout = kDefaultTimeout);
    void closeInput();

    // Everything read from the pipe so far.
    const std::string& text(Output pipe) const { return out_[index(pipe)].text; }
    // The next line not yet returned (without its line feed), or nullopt
    // when the deadline passes or the pipe ends first.
    std::optional<std::string> readLine(Output pipe, Duration timeout = kDefaultTimeout);
    // Reads until pred(text(pipe)) holds; false when the deadline passes or
    // the pipe ends first. Every pipe is read meanwhile, so a child that
    // fills one while the test waits on another does not stall.
    bool waitFor(Output pipe, const std::function<bool(const std::string&)>& pred,
                 Duration timeout = kDefaultTimeout);
    bool waitForText(Output pipe, std::string_view needle, Duration timeout = kDefaultTimeout);
    // Reads every pipe to its end (the child has exited or closed them).
    void drain(Duration timeout = kDefaultTimeout);
    // The read end of a pipe, for a caller that polls it itself (and then
    // does not use the readers above for it); -1 once it ended.
    int fd(Output pipe) const { return out_[index(pipe)].fd.get(); }

    // The exit status (or 128 + signal), waiting at most `timeout` for the
    // child to end by itself; nullopt at the deadline.
    std::optional<int> wait(Duration timeout = kDefaultTimeout);
    // Sends `sig` (to the group with ownGroup) without waiting.
    void signal(int sig);
    // SIGKILL, then reaps; the exit status as wait() gives it.
    int kill();
    bool reaped() const { return status_ >= 0; }

  private:
    struct Pipe {
        UniqueFd fd;
        std::string text;
        size_t lineStart = 0;  // where the next readLine() begins
    };
    static size_t index(Output pipe) { return static_cast<size_t>(pipe); }
    // One poll round over the open pipes, at most `timeout`; false when none
    // is open any more.
    bool pump(Duration timeout);
    int record(const proc::ExitStatus& status);

    std::unique_ptr<proc::Child> child_;  // null unless started
    int status_ = -1;                     // -1 until reaped
    UniqueFd in_;
    Pipe out_[3];
    std::string startError_;
};

}  // namespace qr::testsupport
