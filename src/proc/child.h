// Child processes: started with posix_spawn, killed and reaped by their owner.
//
// Every child starts with the signal mask empty and every signal at its
// default disposition (whatever we ignore or block stays ours), inherits no
// descriptor but 0, 1 and 2 (and the one extra output pipe where the Spec
// asks for it), and has each of those on /dev/null, on a pipe whose other end
// we keep (close-on-exec) or, where the Spec says so, on the same file as
// ours. Our copies of the child's ends are closed before spawn() returns, so
// a pipe ends with the child and whatever it started.
//
// Waiting is for the child's own pid only, so other children of the process
// are never reaped here. A child is first waited for without reaping it
// (the zombie keeps its pid and group id taken) and only then reaped, under
// the lock that every kill takes: a kill is never sent to an id that may
// already belong to someone else, and once the child has ended, nothing it
// left running is signalled through it. (A Spec may ask for what is left of
// the child's own group to be killed as the child is reaped: the zombie
// still holds the group id then.)
//
// Threads: kill() may be called from any thread at any time; wait() and
// waitUntil() from one thread at a time; the pipes are taken before the
// child is shared. Destroying a Child that has not been reaped sends SIGKILL
// (to its group, where it leads one) through kill(2), never through the
// Spec's signal call, and waits for it.
//
// A write to the stdin pipe of a child that has closed it raises SIGPIPE
// unless the process ignores it (the agent does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qr::proc {

// Where one of the child's standard descriptors goes.
enum class Stream {
    Null,     // /dev/null
    Pipe,     // a pipe whose other end the Child hands out
    Inherit,  // the file that our own descriptor of that number is on
};

enum class Group {
    Inherit,  // ours: kills reach the child alone
    Own,      // a new group the child leads: kills reach it and everything it starts
};

// The signal call; tests watch or drop kills. It runs under the child's
// lock and must not block. Arguments and result as kill(2).
using SignalFn = std::function<int(pid_t target, int sig)>;

struct Spec {
    // An absolute or relative path (with a '/'), or a bare name looked up in
    // our PATH (never in `env`'s). Also argv[0].
    std::string program;
    std::vector<std::string> args;  // after argv[0]; no shell sees them
    // The whole environment, "NAME=value" each; nullopt: a copy of ours.
    std::optional<std::vector<std::string>> env;
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    // When >= 0: one more pipe, whose write end is this descriptor in the
    // child. 0, 1 and 2 are the streams above: a Start failure (EBADF).
    int extraOut = -1;
    Group group = Group::Inherit;
    // With Group::Own: whatever is left of the group gets SIGKILL, through
    // kill(2), as the child is reaped after it ended, so nothing it started
    // outlives it.
    bool reapKillsGroup = false;
    SignalFn signal;  // what kill() calls; empty: kill(2)
};

// How a child ended. Signals become exit codes here and nowhere else.
struct ExitStatus {
    int code = -1;   // the exit status 0-255; -1 for a signal or a failed wait
    int signal = 0;  // the signal that ended it; 0 when it exited or the wait failed

    bool exited() const { return code >= 0; }
    static ExitStatus fromWaitStatus(int status);
};

enum class KillTarget {
    Default,  // the group where the child leads one, else the child
    Process,  // the child alone
};

struct Spawned;

class Child {
  public:
    Child();  // empty: no process
    ~Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    explicit operator bool() const { return s_ != nullptr; }
    pid_t pid() const;

    // Our ends of the pipes asked for (empty otherwise, or once taken).
    UniqueFd takeStdin();
    UniqueFd takeStdout();
    UniqueFd takeStderr();
    UniqueFd takeExtraOut();

    // Sends `sig` unless the child has ended (or was never started); true
    // when the signal call was made, whatever it returned.
    bool kill(KillTarget target = KillTarget::Default, int sig = SIGKILL);

    // Blocks until the child has ended and reaps it; the same status on
    // every later call.
    ExitStatus wait();
    // As wait(), but gives up at the deadline: nullopt when the child is
    // still running then.
    std::optional<ExitStatus> waitUntil(std::chrono::steady_clock::time_point deadline);

    struct State;

  private:
    friend Spawned spawn(const Spec& launch);
    explicit Child(std::unique_ptr<State> s);

    std::unique_ptr<State> s_;
};

// The step of spawn() that failed.
enum class SpawnStep { None, StdinPipe, StdoutPipe, StderrPipe, ExtraPipe, Start };

struct Spawned {
    Child child;  // empty when a step failed
    SpawnStep failed = SpawnStep::None;
    int error = 0;  // the errno value of the failed step

    explicit operator bool() const { return failed == SpawnStep::None; }
    // "stdin pipe: …", "stdout pipe: …", "stderr pipe: …", "extra pipe: …"
    // or "<program>: …", the cause being the system's text for `error`.
    Error toError(const Spec& launch) const;
};

// Starts the child. A program that cannot be found or executed is a Start
// failure here, never a child that exits with 127.
Spawned spawn(const Spec& launch);

}  // namespace qr::proc
