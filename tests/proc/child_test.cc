// Child processes against real programs.
#include "proc/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_limit.h"

namespace qr::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Spec run(std::string program, std::vector<std::string> args = {}) {
    Spec launch;
    launch.program = std::move(program);
    launch.args = std::move(args);
    return launch;
}
Spec sh(std::string command) { return run("/bin/sh", {"-c", std::move(command)}); }

// Reads until the end of the stream, or fails the test at the deadline.
std::string readAll(const UniqueFd& fd, std::chrono::nanoseconds limit = 30s) {
    std::string out;
    auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            ADD_FAILURE() << "the stream did not end; read so far: " << out;
            return out;
        }
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// One line without its line feed, or "" at the deadline or the end.
std::string readLine(const UniqueFd& fd, std::chrono::nanoseconds limit = 30s) {
    std::string line;
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return "";
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t n = ::read(fd.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        if (c == '\n') return line;
        line += c;
    }
}

// Gone, or a zombie nobody has reaped yet.
bool dead(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

bool eventually(const std::function<bool()>& f, std::chrono::nanoseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!f()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Kill {
    pid_t target;
    int sig;
};

// Records every signal call and drops it.
struct KillLog {
    std::mutex mu;
    std::vector<Kill> kills;
    SignalFn hook() {
        return [this](pid_t t, int s) {
            std::lock_guard lock(mu);
            kills.push_back({t, s});
            return 0;
        };
    }
};

struct ExitCase {
    const char* command;
    int code;
    int signal;
};

TEST(Child, ExitStatusMapsCodesAndSignals) {
    const ExitCase cases[] = {
        {"true", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -9 $$", -1, SIGKILL},
        {"kill -TERM $$", -1, SIGTERM},
    };
    for (const auto& c : cases) {
        auto s = spawn(sh(c.command));
        ASSERT_TRUE(s) << s.toError(sh(c.command)).text();
        ExitStatus st = s.child.wait();
        EXPECT_EQ(st.code, c.code) << c.command;
        EXPECT_EQ(st.signal, c.signal) << c.command;
        EXPECT_EQ(st.exited(), c.code >= 0) << c.command;
        // Reaped once; the same answer after.
        EXPECT_EQ(s.child.wait().code, c.code) << c.command;
    }
}

struct StreamCase {
    Stream in, out, err;
    const char* want;  // what descriptors 0, 1 and 2 are in the child
};

TEST(Child, StandardDescriptorsAreNullOrPipes) {
    const StreamCase cases[] = {
        {Stream::Null, Stream::Pipe, Stream::Null, "null pipe null"},
        {Stream::Pipe, Stream::Pipe, Stream::Null, "pipe pipe null"},
        {Stream::Null, Stream::Null, Stream::Pipe, "null null pipe"},
        {Stream::Pipe, Stream::Null, Stream::Pipe, "pipe null pipe"},
        {Stream::Pipe, Stream::Pipe, Stream::Pipe, "pipe pipe pipe"},
    };
    for (const auto& c : cases) {
        bool toOut = c.out == Stream::Pipe;
        // Read in a subshell, so the redirection below cannot change them first.
        Spec launch = sh(std::string("l=$(for f in 0 1 2; do readlink /proc/$$/fd/$f; done); "
                                     "echo \"$l\" >&") +
                         (toOut ? "1" : "2"));
        launch.in = c.in;
        launch.out = c.out;
        launch.err = c.err;
        auto s = spawn(launch);
        ASSERT_TRUE(s) << s.toError(launch).text();
        UniqueFd in = s.child.takeStdin(), out = s.child.takeStdout(), err = s.child.takeStderr();
        EXPECT_EQ(static_cast<bool>(in), c.in == Stream::Pipe) << c.want;
        EXPECT_EQ(static_cast<bool>(out), c.out == Stream::Pipe) << c.want;
        EXPECT_EQ(static_cast<bool>(err), c.err == Stream::Pipe) << c.want;
        std::istringstream lines(readAll(toOut ? out : err));
        std::string got, line;
        while (std::getline(lines, line)) {
            if (!got.empty()) got += ' ';
            got += line.rfind("pipe:", 0) == 0 ? "pipe" : line == "/dev/null" ? "null" : line;
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(s.child.wait().code, 0) << c.want;
    }
}

struct InheritCase {
    bool ours[3];  // which of descriptors 0, 1 and 2 the child shares with us
};

TEST(Child, InheritedStreamsAreOnOurOwnFiles) {
    const InheritCase cases[] = {
        {{true, false, false}},
        {{false, true, false}},
        {{false, false, true}},
        {{true, true, true}},
    };
    for (const auto& c : cases) {
        Spec launch = sh("read line; echo \"out $line\"; echo \"err $line\" >&2");
        Stream* streams[3] = {&launch.in, &launch.out, &launch.err};
        // Per descriptor: the end of its pipe that the test writes or reads.
        UniqueFd ends[3], childEnds[3], saved[3];
        for (int f = 0; f < 3; ++f) {
            *streams[f] = c.ours[f] ? Stream::Inherit : Stream::Pipe;
            if (!c.ours[f]) continue;
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            ends[f].reset(f == 0 ? p[1] : p[0]);
            childEnds[f].reset(f == 0 ? p[0] : p[1]);
            saved[f].reset(::fcntl(f, F_DUPFD_CLOEXEC, 3));
            ASSERT_TRUE(saved[f]);
        }
        // Ours are on the test's pipes only while the child starts.
        for (int f = 0; f < 3; ++f)
            if (c.ours[f]) ::dup2(childEnds[f].get(), f);
        auto s = spawn(launch);
        for (int f = 0; f < 3; ++f) {
            if (c.ours[f]) ::dup2(saved[f].get(), f);
            childEnds[f].reset();
        }
        ASSERT_TRUE(s) << s.toError(launch).text();
        UniqueFd taken[3] = {s.child.takeStdin(), s.child.takeStdout(), s.child.takeStderr()};
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(static_cast<bool>(taken[f]), !c.ours[f]) << f;
            if (!c.ours[f]) ends[f] = std::move(taken[f]);
        }
        ASSERT_EQ(::write(ends[0].get(), "x\n", 2), 2);
        ends[0].reset();
        EXPECT_EQ(readAll(ends[1]), "out x\n");
        EXPECT_EQ(readAll(ends[2]), "err x\n");
        EXPECT_EQ(s.child.wait().code, 0);
    }
}

struct ExtraCase {
    int fd;  // in the child; -1: the number the child's end of the pipe gets
    SpawnStep failed;
};

TEST(Child, AnExtraPipeIsWrittenAtItsDescriptorAndIsTheOnlyOneMore) {
    const ExtraCase cases[] = {
        {3, SpawnStep::None},  {9, SpawnStep::None},  {200, SpawnStep::None},
        {-1, SpawnStep::None}, {0, SpawnStep::Start}, {2, SpawnStep::Start},
    };
    for (const auto& c : cases) {
        int target = c.fd;
        if (target < 0) {
            // The stdout pipe takes the two lowest free descriptors, the extra
            // one the next two, the child's end being the second of those.
            UniqueFd free[4];
            for (auto& fd : free) fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(free[3]);
            target = free[3].get();
        }
        // Through /proc: the shell's own redirections stop at descriptor 9.
        Spec launch =
            sh("echo extra >/proc/self/fd/" + std::to_string(target) + "; ls /proc/$$/fd");
        launch.out = Stream::Pipe;
        launch.extraOut = target;
        auto s = spawn(launch);
        EXPECT_EQ(s.failed, c.failed) << target;
        if (!s) {
            EXPECT_EQ(s.error, EBADF) << target;
            EXPECT_FALSE(s.child);
            continue;
        }
        EXPECT_EQ(readAll(s.child.takeExtraOut()), "extra\n") << target;
        std::istringstream listing(readAll(s.child.takeStdout()));
        std::set<int> fds;
        for (int fd; listing >> fd;) fds.insert(fd);
        EXPECT_EQ(fds, (std::set<int>{0, 1, 2, target}));
        EXPECT_EQ(s.child.wait().code, 0) << target;
    }
}

TEST(Child, PipesCarryDataBothWaysAndEndWithTheChild) {
    Spec launch = sh("cat; echo done >&2");
    launch.in = launch.out = launch.err = Stream::Pipe;
    auto s = spawn(launch);
    ASSERT_TRUE(s);
    UniqueFd in = s.child.takeStdin(), out = s.child.takeStdout(), err = s.child.takeStderr();
    const std::string text = "line one\nline two\n";
    ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    in.reset();  // cat ends at the end of its input
    EXPECT_EQ(readAll(out), text);
    EXPECT_EQ(readAll(err), "done\n");
    EXPECT_EQ(s.child.wait().code, 0);
}

TEST(Child, InheritsNoDescriptorButTheThreeStandardOnes) {
    // One descriptor opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    Spec launch = sh("ls /proc/$$/fd");
    launch.out = Stream::Pipe;
    auto s = spawn(launch);
    ::close(leaky);
    ASSERT_TRUE(s);
    EXPECT_EQ(readAll(s.child.takeStdout()), "0\n1\n2\n");
    EXPECT_EQ(s.child.wait().code, 0);
}

TEST(Child, IgnoredSignalsAndTheMaskAreReset) {
    // The agent ignores SIGPIPE; the calling thread may block signals.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::string out;
    std::thread t([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
        // No shell in between: the program looks at itself.
        Spec launch = run("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
        launch.out = Stream::Pipe;
        auto s = spawn(launch);
        ASSERT_TRUE(s) << s.toError(launch).text();
        out = readAll(s.child.takeStdout());
        EXPECT_EQ(s.child.wait().code, 0);
    });
    t.join();
    ::sigaction(SIGPIPE, &old, nullptr);
    std::istringstream in(out);
    std::string blkKey, ignKey;
    unsigned long long blk = ~0ULL, ign = ~0ULL;
    in >> blkKey >> std::hex >> blk >> ignKey >> ign;
    EXPECT_EQ(blkKey, "SigBlk:");
    EXPECT_EQ(blk, 0u);
    EXPECT_EQ(ignKey, "SigIgn:");
    // glibc's posix_spawn leaves its two internal real-time signals (32 and
    // 33) ignored; they cannot be named in a signal set. Every other one,
    // SIGPIPE included, must be back to its default.
    EXPECT_EQ(ign & ~(3ULL << 31), 0u) << std::hex << ign;
}

struct EnvCase {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::string want;  // the whole output of env(1)
};

TEST(Child, EnvironmentIsOursOrExactlyTheOneGiven) {
    ::setenv("QR_PROC_TEST_VAR", "v a l", 1);
    // Bare "env": found through our PATH even where the given one has none.
    const EnvCase cases[] = {
        {"given", std::vector<std::string>{"A=1", "B=x y"}, "A=1\nB=x y\n"},
        {"empty", std::vector<std::string>{}, ""},
        {"ours", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Spec launch = run("env");
        launch.env = c.env;
        launch.out = Stream::Pipe;
        auto s = spawn(launch);
        ASSERT_TRUE(s) << c.name << ": " << s.toError(launch).text();
        std::string out = readAll(s.child.takeStdout());
        EXPECT_EQ(s.child.wait().code, 0) << c.name;
        if (c.env)
            EXPECT_EQ(out, c.want) << c.name;
        else
            EXPECT_NE(("\n" + out).find("\nQR_PROC_TEST_VAR=v a l\n"), std::string::npos) << out;
    }
    ::unsetenv("QR_PROC_TEST_VAR");
}

struct LookupCase {
    std::string program;
    SpawnStep failed;
    int error;
    std::string text;  // of toError()
};

TEST(Child, ProgramsAreFoundInPathOrReportedAsStartFailures) {
    const LookupCase cases[] = {
        {"true", SpawnStep::None, 0, ""},
        {"/bin/false", SpawnStep::None, 0, ""},
        {"qr-no-such-program", SpawnStep::Start, ENOENT,
         "qr-no-such-program: No such file or directory"},
        {"/nonexistent/true", SpawnStep::Start, ENOENT,
         "/nonexistent/true: No such file or directory"},
        {"/etc/passwd", SpawnStep::Start, EACCES, "/etc/passwd: Permission denied"},
    };
    for (const auto& c : cases) {
        Spec launch = run(c.program);
        auto s = spawn(launch);
        EXPECT_EQ(s.failed, c.failed) << c.program;
        EXPECT_EQ(s.error, c.error) << c.program;
        EXPECT_EQ(s.toError(launch).text(), c.text) << c.program;
        EXPECT_EQ(static_cast<bool>(s.child), c.failed == SpawnStep::None) << c.program;
        if (s) {
            EXPECT_EQ(s.child.wait().code, c.program == "true" ? 0 : 1) << c.program;
        }
    }
}

TEST(Child, OwnGroupIsLedByTheChildInheritedIsOurs) {
    for (Group g : {Group::Own, Group::Inherit}) {
        Spec launch = sh("cut -d' ' -f5 /proc/$$/stat");
        launch.out = Stream::Pipe;
        launch.group = g;
        auto s = spawn(launch);
        ASSERT_TRUE(s);
        pid_t pgid = std::atoi(readAll(s.child.takeStdout()).c_str());
        EXPECT_EQ(pgid, g == Group::Own ? s.child.pid() : ::getpgrp());
        EXPECT_EQ(s.child.wait().code, 0);
    }
}

struct TargetCase {
    Group group;
    KillTarget target;
    bool toGroup;  // -pid rather than pid
};

TEST(Child, KillsGoToTheGroupOrTheProcessAndNeverAfterTheEnd) {
    const TargetCase cases[] = {
        {Group::Own, KillTarget::Default, true},
        {Group::Own, KillTarget::Process, false},
        {Group::Inherit, KillTarget::Default, false},
        {Group::Inherit, KillTarget::Process, false},
    };
    for (const auto& c : cases) {
        KillLog log;
        Spec launch = sh("read line");
        launch.in = Stream::Pipe;
        launch.group = c.group;
        launch.signal = log.hook();
        auto s = spawn(launch);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s.child.kill(c.target, SIGTERM));
        ASSERT_EQ(log.kills.size(), 1u);
        EXPECT_EQ(log.kills[0].target, c.toGroup ? -s.child.pid() : s.child.pid());
        EXPECT_EQ(log.kills[0].sig, SIGTERM);
        // The log dropped it: the child ends only when its input does.
        EXPECT_FALSE(s.child.waitUntil(Clock::now() + 50ms));
        s.child.takeStdin().reset();
        EXPECT_EQ(s.child.wait().code, 1);  // read: end of input
        EXPECT_FALSE(s.child.kill(c.target));
        EXPECT_EQ(log.kills.size(), 1u);
    }
}

struct DestroyCase {
    Group group;
    bool backgroundDies;
};

TEST(Child, DestructorKillsAndReaps) {
    const DestroyCase cases[] = {{Group::Own, true}, {Group::Inherit, false}};
    for (const auto& c : cases) {
        KillLog log;
        Spec launch = sh("sleep 300 & echo $!; wait");
        launch.out = Stream::Pipe;
        launch.group = c.group;
        launch.signal = log.hook();  // not used by the destructor
        pid_t pid = -1, bg = -1;
        {
            auto s = spawn(launch);
            ASSERT_TRUE(s);
            pid = s.child.pid();
            UniqueFd out = s.child.takeStdout();
            bg = std::atoi(readLine(out).c_str());
            ASSERT_GT(bg, 0);
        }
        EXPECT_TRUE(log.kills.empty());
        // Reaped: no child of ours by that pid any more.
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        if (c.backgroundDies) {
            EXPECT_TRUE(eventually([&] { return dead(bg); }));
        } else {
            EXPECT_FALSE(dead(bg));
            ::kill(bg, SIGKILL);
        }
    }
}

struct ReapCase {
    Group group;
    bool reapKillsGroup;
    bool backgroundDies;
};

TEST(Child, ReapingKillsWhatIsLeftOfItsOwnGroupWhereAsked) {
    const ReapCase cases[] = {
        {Group::Own, true, true},
        {Group::Own, false, false},
        {Group::Inherit, true, false},
    };
    for (const auto& c : cases) {
        KillLog log;
        Spec launch = sh("sleep 300 & echo $!");
        launch.out = Stream::Pipe;
        launch.group = c.group;
        launch.reapKillsGroup = c.reapKillsGroup;
        launch.signal = log.hook();  // not how the group is killed
        auto s = spawn(launch);
        ASSERT_TRUE(s);
        UniqueFd out = s.child.takeStdout();
        pid_t bg = std::atoi(readLine(out).c_str());
        ASSERT_GT(bg, 0);
        auto st = s.child.waitUntil(Clock::now() + 30s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, 0);
        EXPECT_TRUE(log.kills.empty());
        if (c.backgroundDies) {
            EXPECT_TRUE(eventually([&] { return dead(bg); }));
        } else {
            EXPECT_FALSE(dead(bg));
            ::kill(bg, SIGKILL);
        }
    }
}

TEST(Child, WaitUntilGivesUpAtTheDeadlineAndAKillEndsAWait) {
    auto quick = spawn(sh("exit 7"));
    ASSERT_TRUE(quick);
    auto t0 = Clock::now();
    auto st = quick.child.waitUntil(Clock::now() + 30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 7);
    EXPECT_LT(Clock::now() - t0, 10s);

    auto slow = spawn(run("sleep", {"300"}));
    ASSERT_TRUE(slow);
    t0 = Clock::now();
    EXPECT_FALSE(slow.child.waitUntil(t0 + 200ms));
    EXPECT_GE(Clock::now() - t0, 200ms);
    std::atomic<int> signal{0};
    std::thread waiter([&] { signal = slow.child.wait().signal; });
    EXPECT_TRUE(slow.child.kill());
    waiter.join();
    EXPECT_EQ(signal.load(), SIGKILL);
}

TEST(Child, WaitsForItsOwnChildOnly) {
    pid_t other = ::fork();
    if (other == 0) ::_exit(5);
    ASSERT_GT(other, 0);
    auto running = spawn(run("sleep", {"300"}));
    auto done = spawn(run("true"));
    ASSERT_TRUE(running);
    ASSERT_TRUE(done);
    EXPECT_EQ(done.child.wait().code, 0);
    EXPECT_FALSE(running.child.waitUntil(Clock::now() + 50ms));
    // The other child is still ours to reap.
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(ExitStatus::fromWaitStatus(status).code, 5);
}

// Pipe failures need a process whose descriptor limit is nearly used up.
std::string failureWithFreeDescriptors(int free, bool extra = false) {
    return testsupport::withFreeDescriptors(free, [extra] {
        Spec launch = run("true");
        launch.in = launch.out = launch.err = Stream::Pipe;
        if (extra) launch.extraOut = 3;
        auto s = spawn(launch);
        std::string text = s.toError(launch).text();
        if (s) {
            // No descriptor left for the child's pidfd either: the wait
            // looks every few milliseconds instead.
            auto st = s.child.waitUntil(Clock::now() + 10s);
            text = st ? "exit " + std::to_string(st->code) : "still running";
        }
        return text;
    });
}

TEST(Child, PipeFailuresNameTheirStepAndAWaitNeedsNoDescriptor) {
    EXPECT_EQ(failureWithFreeDescriptors(1), "stdin pipe: Too many open files");
    EXPECT_EQ(failureWithFreeDescriptors(3), "stdout pipe: Too many open files");
    EXPECT_EQ(failureWithFreeDescriptors(5), "stderr pipe: Too many open files");
    EXPECT_EQ(failureWithFreeDescriptors(6), "exit 0");
    EXPECT_EQ(failureWithFreeDescriptors(7, true), "extra pipe: Too many open files");
    EXPECT_EQ(failureWithFreeDescriptors(8, true), "exit 0");
}

}  // namespace
}  // namespace qr::proc
