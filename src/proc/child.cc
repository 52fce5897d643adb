#include "proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace qr::proc {

struct Child::State {
    pid_t pid = -1;
    Group group = Group::Inherit;
    SignalFn signal;
    UniqueFd in, out, err, extra;
    bool reapKillsGroup = false;
    // Readable once the child has ended; empty where the kernel has none,
    // and waitUntil() then looks every few milliseconds instead.
    UniqueFd pidfd;

    // Guards ended and status. Every kill is sent under it, and the child is
    // reaped under it, so no kill reaches a pid or group id after its reuse.
    std::mutex mutex;
    bool ended = false;
    ExitStatus status;
};

namespace {

using Clock = std::chrono::steady_clock;

class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

class SpawnAttr {
  public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&at_) == 0; }
    ~SpawnAttr() {
        if (ok_) posix_spawnattr_destroy(&at_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &at_; }

  private:
    posix_spawnattr_t at_;
    bool ok_ = false;
};

// The child's end of one stream: dup2'ed from `end`, /dev/null, or ours.
int streamAction(posix_spawn_file_actions_t* fa, Stream stream, int target, const UniqueFd& end,
                 int nullFlags) {
    if (stream == Stream::Inherit) return 0;
    if (end) return posix_spawn_file_actions_adddup2(fa, end.get(), target);
    return posix_spawn_file_actions_addopen(fa, target, "/dev/null", nullFlags, 0);
}

// Returns 0 or an errno value.
int start(const Spec& launch, const UniqueFd& in, const UniqueFd& out, const UniqueFd& err,
          const UniqueFd& extra, pid_t* pid) {
    SpawnActions fa;
    SpawnAttr at;
    if (!fa.ok() || !at.ok()) return ENOMEM;
    int e = 0;
    if ((e = streamAction(fa.get(), launch.in, 0, in, O_RDONLY))) return e;
    if ((e = streamAction(fa.get(), launch.out, 1, out, O_WRONLY))) return e;
    if ((e = streamAction(fa.get(), launch.err, 2, err, O_WRONLY))) return e;
    // Every descriptor of ours is opened close-on-exec; the closes also cover
    // any a library opened without it, so the child inherits nothing but 0-2
    // and the extra pipe.
    int closeFrom = 3;
    if (extra) {
        if ((e = posix_spawn_file_actions_adddup2(fa.get(), extra.get(), launch.extraOut)))
            return e;
        // Closing a descriptor that is not open is no error here.
        for (int fd = 3; fd < launch.extraOut; ++fd)
            if ((e = posix_spawn_file_actions_addclose(fa.get(), fd))) return e;
        closeFrom = launch.extraOut + 1;
    }
    if ((e = posix_spawn_file_actions_addclosefrom_np(fa.get(), closeFrom))) return e;

    // Signals we ignore (SIGPIPE) and the signal mask of the calling thread
    // must not leak into the child.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (launch.group == Group::Own) flags |= POSIX_SPAWN_SETPGROUP;
    if ((e = posix_spawnattr_setflags(at.get(), flags))) return e;
    if (launch.group == Group::Own && (e = posix_spawnattr_setpgroup(at.get(), 0))) return e;
    sigset_t def;
    sigfillset(&def);
    sigdelset(&def, SIGKILL);
    sigdelset(&def, SIGSTOP);
    if ((e = posix_spawnattr_setsigdefault(at.get(), &def))) return e;
    sigset_t mask;
    sigemptyset(&mask);
    if ((e = posix_spawnattr_setsigmask(at.get(), &mask))) return e;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (launch.env) {
        for (const auto& v : *launch.env) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
    }
    return posix_spawnp(pid, launch.program.c_str(), fa.get(), at.get(), argv.data(),
                        launch.env ? envp.data() : environ);
}

// One pipe, both ends close-on-exec; 0 or an errno value.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return errno;
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
    return 0;
}

int pollTimeoutMs(Clock::duration left) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Reaps a child that has ended (or whose wait failed) and records how.
ExitStatus reap(Child::State& s, bool hasEnded) {
    std::lock_guard lock(s.mutex);
    if (s.ended) return s.status;
    int status = 0;
    pid_t w = -1;
    if (hasEnded) {
        // The zombie still holds the group id: it cannot name anyone else's.
        if (s.reapKillsGroup && s.group == Group::Own) ::kill(-s.pid, SIGKILL);
        do w = ::waitpid(s.pid, &status, 0);
        while (w < 0 && errno == EINTR);
    }
    s.ended = true;
    s.status = w == s.pid ? ExitStatus::fromWaitStatus(status) : ExitStatus{};
    return s.status;
}

}  // namespace

ExitStatus ExitStatus::fromWaitStatus(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
    return {};
}

Child::Child() = default;
Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old(std::move(*this));
        s_ = std::move(o.s_);
    }
    return *this;
}

Child::~Child() {
    if (!s_) return;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->ended) return;
        // Straight through kill(2): a test's signal call may drop kills, and
        // the wait below must end.
        ::kill(s_->group == Group::Own ? -s_->pid : s_->pid, SIGKILL);
    }
    wait();
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }

UniqueFd Child::takeStdin() { return s_ ? std::move(s_->in) : UniqueFd(); }
UniqueFd Child::takeStdout() { return s_ ? std::move(s_->out) : UniqueFd(); }
UniqueFd Child::takeStderr() { return s_ ? std::move(s_->err) : UniqueFd(); }
UniqueFd Child::takeExtraOut() { return s_ ? std::move(s_->extra) : UniqueFd(); }

bool Child::kill(KillTarget target, int sig) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->ended) return false;
    pid_t to = target == KillTarget::Default && s_->group == Group::Own ? -s_->pid : s_->pid;
    try {
        if (s_->signal)
            s_->signal(to, sig);
        else
            ::kill(to, sig);
    } catch (...) {
        // A test's signal call that throws has still been called.
    }
    return true;
}

ExitStatus Child::wait() {
    if (!s_) return {};
    {
        std::lock_guard lock(s_->mutex);
        if (s_->ended) return s_->status;
    }
    // Without reaping: the zombie keeps the pid and the group id taken until
    // reap() marks the child ended under the lock.
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return reap(*s_, r == 0);
}

std::optional<ExitStatus> Child::waitUntil(Clock::time_point deadline) {
    if (!s_) return ExitStatus{};
    {
        std::lock_guard lock(s_->mutex);
        if (s_->ended) return s_->status;
    }
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return reap(*s_, false);
        if (info.si_pid == s_->pid) return reap(*s_, true);
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        if (s_->pidfd) {
            pollfd p{s_->pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, pollTimeoutMs(deadline - now));  // EINTR: look again
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
            nap = std::min(nap * 2, std::chrono::milliseconds(20));
        }
    }
}

Error Spawned::toError(const Spec& launch) const {
    switch (failed) {
        case SpawnStep::None:
            return {};
        case SpawnStep::StdinPipe:
            return Error::sys("stdin pipe", error);
        case SpawnStep::StdoutPipe:
            return Error::sys("stdout pipe", error);
        case SpawnStep::StderrPipe:
            return Error::sys("stderr pipe", error);
        case SpawnStep::ExtraPipe:
            return Error::sys("extra pipe", error);
        case SpawnStep::Start:
            break;
    }
    return Error::sys(launch.program, error);
}

Spawned spawn(const Spec& launch) {
    auto s = std::make_unique<Child::State>();
    // The child's ends; ours go into the state.
    UniqueFd in, out, err, extra;
    Spawned r;
    auto failed = [&r](SpawnStep step, int e) {
        r.failed = step;
        r.error = e;
        return std::move(r);
    };
    if (launch.in == Stream::Pipe)
        if (int e = makePipe(in, s->in)) return failed(SpawnStep::StdinPipe, e);
    if (launch.out == Stream::Pipe)
        if (int e = makePipe(s->out, out)) return failed(SpawnStep::StdoutPipe, e);
    if (launch.err == Stream::Pipe)
        if (int e = makePipe(s->err, err)) return failed(SpawnStep::StderrPipe, e);
    if (launch.extraOut >= 0 && launch.extraOut <= 2) return failed(SpawnStep::Start, EBADF);
    if (launch.extraOut >= 0) {
        // The child's end may be that very descriptor: a dup2 onto itself
        // in the spawn actions clears its close-on-exec flag.
        if (int e = makePipe(s->extra, extra)) return failed(SpawnStep::ExtraPipe, e);
    }

    pid_t pid = -1;
    if (int e = start(launch, in, out, err, extra, &pid)) return failed(SpawnStep::Start, e);
    // Through syscall(2): the header of this glibc declares pidfd_open for C only.
    s->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Our copies of the child's ends go at once, so the pipes end with it.
    in.reset();
    out.reset();
    err.reset();
    extra.reset();

    s->pid = pid;
    s->group = launch.group;
    s->reapKillsGroup = launch.reapKillsGroup;
    s->signal = launch.signal;
    r.child = Child(std::move(s));
    return r;
}

}  // namespace qr::proc
