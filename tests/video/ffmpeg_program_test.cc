// Finding and probing the ffmpeg program, against real files, fake programs
// and the real ffmpeg.
#include "video/ffmpeg_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

enum class Kind { Exec, Plain, Dir };

struct Entry {
    const char* name;
    Kind kind;
};

void make(const std::string& dir, const Entry& entry, const std::string& body = "exit 0\n") {
    std::string path = dir + "/" + entry.name;
    if (entry.kind == Kind::Dir) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        return;
    }
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(::chmod(path.c_str(), entry.kind == Kind::Exec ? 0755 : 0644), 0) << path;
}

std::string makeDir(const TempDir& tmp, const char* name) {
    std::string dir = tmp.file(name);
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    return dir;
}

TEST(ResolveFFmpeg, Table) {
    constexpr Entry kExec{"ffmpeg", Kind::Exec}, kPlain{"ffmpeg", Kind::Plain},
        kDir{"ffmpeg", Kind::Dir}, kExe{"ffmpeg.exe", Kind::Exec},
        kExePlain{"ffmpeg.exe", Kind::Plain}, kExeDir{"ffmpeg.exe", Kind::Dir},
        kExeOnPath{"ffmpeg.exe", Kind::Exec};
    struct Case {
        const char* what;
        std::string option;
        std::vector<Entry> onPath;
        std::vector<Entry> beside;
        bool exeKnown;
        // "@/" stands for the executable's directory.
        std::string expected;
    };
    const Case cases[] = {
        {"empty, nothing anywhere", "", {}, {}, true, "ffmpeg"},
        {"bare, nothing anywhere", "ffmpeg", {}, {}, true, "ffmpeg"},
        {"empty, on the path wins over beside", "", {kExec}, {kExe, kExec}, true, "ffmpeg"},
        {"bare, on the path wins over beside", "ffmpeg", {kExec}, {kExe, kExec}, true, "ffmpeg"},
        {"empty, beside: both, .exe first", "", {}, {kExec, kExe}, true, "@/ffmpeg.exe"},
        {"bare, beside: both, .exe first", "ffmpeg", {}, {kExe, kExec}, true, "@/ffmpeg.exe"},
        {"beside: ffmpeg only", "", {}, {kExec}, true, "@/ffmpeg"},
        {"beside: ffmpeg.exe only", "ffmpeg", {}, {kExe}, true, "@/ffmpeg.exe"},
        {"beside: ffmpeg.exe a directory", "", {}, {kExeDir, kExec}, true, "@/ffmpeg"},
        {"beside: both directories", "", {}, {kExeDir, kDir}, true, "ffmpeg"},
        {"beside: files need not be executable", "", {}, {kExePlain, kPlain}, true, "@/ffmpeg.exe"},
        {"on the path: not executable", "", {kPlain}, {}, true, "ffmpeg"},
        {"on the path: not executable, so beside", "", {kPlain}, {kExec}, true, "@/ffmpeg"},
        {"on the path: a directory, so beside", "ffmpeg", {kDir}, {kExe}, true, "@/ffmpeg.exe"},
        {"on the path: ffmpeg.exe does not count", "", {kExeOnPath}, {kExec}, true, "@/ffmpeg"},
        {"executable's directory unknown", "", {}, {kExe, kExec}, false, "ffmpeg"},
        {"explicit missing path untouched",
         "/nonexistent/ffmpeg",
         {kExec},
         {kExe},
         true,
         "/nonexistent/ffmpeg"},
        {"other name untouched", "ffmpeg.exe", {}, {kExe}, true, "ffmpeg.exe"},
        {"relative path untouched", "./ffmpeg", {}, {kExec}, true, "./ffmpeg"},
        {"case matters", "FFmpeg", {}, {kExec}, true, "FFmpeg"},
        {"spaces matter", " ffmpeg", {}, {kExec}, true, " ffmpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp("qr-video");
        std::string empty = makeDir(tmp, "empty"), bin = makeDir(tmp, "bin"),
                    exe = makeDir(tmp, "exe");
        for (const Entry& e : c.onPath) make(bin, e);
        for (const Entry& e : c.beside) make(exe, e);
        FFmpegPlaces places{empty + ":" + bin + ":/nonexistent",
                            c.exeKnown ? std::optional<std::string>(exe) : std::nullopt};
        std::string expected = c.expected;
        if (expected.starts_with("@/")) expected = exe + expected.substr(1);
        EXPECT_EQ(resolveFFmpeg(c.option, places), expected);
    }
}

TEST(ResolveFFmpeg, CurrentPlacesAreOurPathAndExecutable) {
    FFmpegPlaces places = FFmpegPlaces::current();
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(places.searchPath, path);
    ASSERT_TRUE(places.exeDir.has_value());
    EXPECT_EQ(std::filesystem::path(*places.exeDir),
              std::filesystem::canonical(QR_BINARY_DIR "/bin"));
    // Debian's ffmpeg in /usr/bin, as the tests' machine has it.
    EXPECT_EQ(resolveFFmpeg(""), "ffmpeg");
    EXPECT_EQ(resolveFFmpeg("/usr/local/bin/ffmpeg"), "/usr/local/bin/ffmpeg");
}

// Sets PATH for one scope.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& path) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::optional<std::string> old_;
};

TEST(FFmpegAvailable, Table) {
    TempDir tmp("qr-video");
    struct Fake {
        const char* name;
        Kind kind;
        const char* body;
    };
    const Fake fakes[] = {
        {"exit0", Kind::Exec, "exit 0\n"},
        {"exit1", Kind::Exec, "exit 1\n"},
        {"exit3", Kind::Exec, "exit 3\n"},
        {"killed", Kind::Exec, "kill -9 $$\n"},
        {"plain", Kind::Plain, "exit 0\n"},
        {"dir", Kind::Dir, ""},
        // 0 only for the single argument -version with every stream on
        // /dev/null.
        {"strict", Kind::Exec,
         "[ \"$#\" = 1 ] && [ \"$1\" = -version ] || exit 1\n"
         "for fd in 0 1 2; do\n"
         "  [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1\n"
         "done\n"
         "exit 0\n"},
    };
    for (const Fake& f : fakes) make(tmp.path(), {f.name, f.kind}, f.body);
    auto at = [&](const char* name) { return tmp.file(name); };
    struct Case {
        std::string bin;
        bool expected;
    };
    const Case cases[] = {
        {"/usr/bin/ffmpeg", true},     {at("exit0"), true},  {at("strict"), true},
        {at("exit1"), false},          {at("exit3"), false}, {at("killed"), false},
        {at("plain"), false},          {at("dir"), false},   {at("missing"), false},
        {"qr-no-such-program", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        EXPECT_EQ(ffmpegAvailable(c.bin), c.expected);
    }
}

TEST(FFmpegAvailable, EmptyProbesFFmpegOnThePath) {
    struct Case {
        const char* body;
        bool expected;
    };
    const Case cases[] = {
        {"[ \"$1\" = -version ] && touch \"$(dirname \"$0\")/ran\" && exit 0\nexit 1\n", true},
        {"touch \"$(dirname \"$0\")/ran\"\nexit 1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TempDir tmp("qr-video");
        make(tmp.path(), {"ffmpeg", Kind::Exec}, c.body);
        ScopedPath path(tmp.path() + ":/bin:/usr/bin");
        EXPECT_EQ(ffmpegAvailable(""), c.expected);
        EXPECT_TRUE(std::filesystem::exists(tmp.file("ran")));
    }
}

std::optional<pid_t> readPid(const std::string& file) {
    pid_t pid = 0;
    if (std::ifstream(file) >> pid) return pid;
    return std::nullopt;
}

// Gone, or a zombie that nobody reaped yet: nothing left running.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
}

TEST(FFmpegAvailable, HangingProbeIsKilledAtTheLimit) {
    TempDir tmp("qr-video");
    // The fake and a program it started both outlive any test unless killed.
    make(tmp.path(), {"hang", Kind::Exec},
         "sleep 300 &\n"
         "echo $! > \"$(dirname \"$0\")/child\"\n"
         "echo $$ > \"$(dirname \"$0\")/pid\"\n"
         "wait\n");
    constexpr auto kLimit = 1s;
    auto start = Clock::now();
    EXPECT_FALSE(ffmpegAvailable(tmp.file("hang"), kLimit));
    auto took = Clock::now() - start;
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + 2s);

    std::optional<pid_t> pid = readPid(tmp.file("pid")), child = readPid(tmp.file("child"));
    ASSERT_TRUE(pid && child) << "the fake did not start within the limit";
    EXPECT_TRUE(ended(*pid)) << *pid;
    // SIGKILL reached the program it started; its end may take a moment.
    auto deadline = Clock::now() + 5s;
    while (!ended(*child) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended(*child)) << *child;
}

}  // namespace
}  // namespace qr::video
