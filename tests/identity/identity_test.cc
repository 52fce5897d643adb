#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/log.h"
#include "identity/random.h"
#include "identity/state_dir.h"
#include "identity/store.h"
#include "support/proc_status.h"

namespace fs = std::filesystem;
using namespace qr::identity;

namespace {

struct DirCase {
    std::map<std::string, std::string> env;
    std::string want;
};

TEST(StateDir, Table) {
    const DirCase cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/quorvale-remote"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "rel"}}, ".quorvale-remote"},
        {{}, ".quorvale-remote"},
        {{{"HOME", ""}}, ".quorvale-remote"},
    };
    for (const auto& c : cases) {
        auto get = [&](const std::string& n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(stateDir(get), c.want);
    }
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qr-identity-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path root;
};

TEST_F(StoreTest, CreatesDirectoriesAndFileWithModesAndNoLineFeed) {
    mode_t old = ::umask(022);
    std::string dir = (root / "a" / "b").string();
    int calls = 0;
    auto gen = [&] {
        ++calls;
        return std::string("v1");
    };
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slurp(root / "a" / "b" / "device-id"), "v1");
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b" / "device-id"), 0600u);
    // A later start reads it back without generating.
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v1");
    EXPECT_EQ(calls, 1);
    // The umask applies.
    ::umask(077);
    loadOrCreate((root / "m").string(), "f", gen);
    EXPECT_EQ(modeOf(root / "m"), 0700u);
    ::umask(0277);
    loadOrCreate((root / "n").string(), "f", gen);
    EXPECT_EQ(modeOf(root / "n"), 0500u);
    ::umask(old);
}

TEST_F(StoreTest, TrimsWhiteSpaceAndLeavesTheFileAlone) {
    std::ofstream(root / "device-pass") << "ABCDEFGH2345\n";
    ::chmod((root / "device-pass").c_str(), 0644);
    EXPECT_EQ(loadOrCreate(root.string(), "device-pass", [] { return std::string("new"); }),
              "ABCDEFGH2345");
    EXPECT_EQ(slurp(root / "device-pass"), "ABCDEFGH2345\n");
    EXPECT_EQ(modeOf(root / "device-pass"), 0644u);
    // Unicode blanks count as white space too; inner text is kept.
    std::ofstream(root / "u") << "\xE3\x80\x80 a b\xC2\xA0\t";
    EXPECT_EQ(loadOrCreate(root.string(), "u", [] { return std::string("new"); }), "a b");
}

TEST_F(StoreTest, BlankFileIsReplacedAndFailuresStillReturnAValue) {
    std::ofstream(root / "device-id") << "  \n\n ";
    EXPECT_EQ(loadOrCreate(root.string(), "device-id", [] { return std::string("123"); }), "123");
    EXPECT_EQ(slurp(root / "device-id"), "123");
    // A directory where the file should be: generated, not stored.
    fs::create_directories(root / "device-totp");
    int calls = 0;
    auto gen = [&] { return "s" + std::to_string(++calls); };
    EXPECT_EQ(loadOrCreate(root.string(), "device-totp", gen), "s1");
    EXPECT_EQ(loadOrCreate(root.string(), "device-totp", gen), "s2");
    // A file where the directory should be.
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(loadOrCreate((root / "file" / "sub").string(), "v", gen), "s3");
}

// --- hostile and odd value files, each read in a child process of its own ---

struct ChildLoad {
    bool finished = false;  // false: killed at the deadline, or died
    std::string value;      // the first 64 bytes of it
    size_t valueSize = 0;
    std::vector<std::string> logs;
    long rssBeforeKb = 0, peakKb = 0;
    double seconds = 0;
};

// loadOrCreate(dir, file) in a forked child, which reports the value, the
// log lines and its peak RSS (VmHWM) next to the RSS it had just before.
ChildLoad loadInChild(const std::string& dir, const std::string& file, const std::string& fresh,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    ChildLoad out;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return out;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::alarm(static_cast<unsigned>(limit.count()) + 5);  // backstop if the parent is gone
        std::vector<std::string> logs;
        long before = qr::testsupport::statusKiB("VmRSS");
        std::string v;
        try {
            qr::log::Capture cap([&](std::string_view l) { logs.emplace_back(l); });
            v = loadOrCreate(dir, file, [&] { return fresh; });
        } catch (...) {
            ::_exit(1);  // never back into the test runner
        }
        long peak = qr::testsupport::statusKiB("VmHWM");
        std::ostringstream rep;
        rep << before << "\n" << peak << "\n" << v.size() << "\n" << logs.size() << "\n";
        for (auto& l : logs) rep << l;  // each ends with its line feed
        rep << v.substr(0, 64);
        std::string r = rep.str();
        for (size_t off = 0; off < r.size();) {
            ssize_t n = ::write(p[1], r.data() + off, r.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    bool eof = false;
    auto deadline = t0 + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{p[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) {
            eof = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (!eof) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.finished = eof && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!out.finished) return out;
    std::istringstream in(got);
    size_t nlogs = 0;
    in >> out.rssBeforeKb >> out.peakKb >> out.valueSize >> nlogs;
    in.get();
    for (size_t i = 0; i < nlogs; ++i) {
        std::string l;
        std::getline(in, l);
        out.logs.push_back(l);
    }
    out.value.assign(std::istreambuf_iterator<char>(in), {});
    return out;
}

struct HostileCase {
    const char* name;
    // Makes `path` (the value file in the state directory) as the case has it.
    std::function<void(const fs::path& path, const fs::path& outside)> make;
    const char* reason;  // of the one warning line; "" for none
    std::string want;    // the value returned
    // Afterwards the value file is as it was (a link or a FIFO is never
    // replaced or written through), or a regular file with the fresh value.
    enum class After { Untouched, Stored } after;
    bool aboutMemory;  // peak RSS asserted
};

constexpr long kRssBoundKb = 8 * 1024;

TEST_F(StoreTest, HostileValueFilesAreRefusedInBoundedTimeAndMemory) {
    const fs::path state = root / "state", outside = root / "outside";
    const std::string big(kMaxValueBytes, 'A');
    const char* link = "is a symbolic link, not a regular file";
    using After = HostileCase::After;
    const HostileCase cases[] = {
        {"link_to_dev_zero",
         [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }, link,
         "fresh", After::Untouched, true},
        {"fifo",
         [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a FIFO, not a regular file", "fresh", After::Untouched, false},
        {"file_of_100_MB",
         [](const fs::path& p, const fs::path&) {
             std::ofstream(p) << "PASSWORD";
             fs::resize_file(p, 100u << 20);
             ::chmod(p.c_str(), 0600);
         },
         "is longer than 4096 bytes", "fresh", After::Stored, true},
        {"file_of_4097_bytes",
         [&](const fs::path& p, const fs::path&) {
             std::ofstream(p) << big << "A";
             ::chmod(p.c_str(), 0600);
         },
         "is longer than 4096 bytes", "fresh", After::Stored, false},
        {"file_of_4096_bytes",
         [&](const fs::path& p, const fs::path&) {
             std::ofstream(p) << big;
             ::chmod(p.c_str(), 0600);
         },
         "", big, After::Untouched, false},
        {"dangling_link",
         [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "planted", p); }, link,
         "fresh", After::Untouched, false},
        {"link_to_a_file_elsewhere",
         [](const fs::path& p, const fs::path& o) {
             std::ofstream(o / "their-id") << "THEIR-ID";
             fs::create_symlink(o / "their-id", p);
         },
         link, "fresh", After::Untouched, false},
        {"directory", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "sub"); },
         "is a directory, not a regular file", "fresh", After::Untouched, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(state);
        fs::create_directories(outside);
        ::chmod(state.c_str(), 0700);
        const fs::path path = state / "device-pass";
        c.make(path, outside);
        const auto before = fs::symlink_status(path).type();
        const std::string target = fs::is_symlink(path) ? fs::read_symlink(path).string() : "";

        ChildLoad r = loadInChild(state.string(), "device-pass", "fresh");
        if (!r.finished) {
            ADD_FAILURE() << "hung or died (" << r.seconds << " s)";
            continue;
        }
        std::printf("[ measure  ] %s -> %s%s -> peak RSS +%ld kB over %ld kB (%.3f s)\n", c.name,
                    r.logs.empty() ? "accepted" : "refused: ", r.logs.empty() ? "" : c.reason,
                    r.peakKb - r.rssBeforeKb, r.rssBeforeKb, r.seconds);
        EXPECT_EQ(r.valueSize, c.want.size());
        EXPECT_EQ(r.value, c.want.substr(0, 64));
        if (*c.reason) {
            EXPECT_EQ(r.logs, std::vector<std::string>{"warning: " + path.string() + ": " +
                                                       c.reason});  // once
        } else {
            EXPECT_TRUE(r.logs.empty()) << r.logs[0];
        }
        if (c.aboutMemory) {
            EXPECT_LT(r.peakKb - r.rssBeforeKb, kRssBoundKb);
        }

        if (c.after == After::Stored) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            ASSERT_EQ(fs::file_size(path), 5u);
            EXPECT_EQ(slurp(path), "fresh");
        } else {
            EXPECT_EQ(fs::symlink_status(path).type(), before);
            if (fs::is_symlink(path)) {
                EXPECT_EQ(fs::read_symlink(path).string(), target);
            }
            if (fs::is_regular_file(fs::symlink_status(path))) {
                EXPECT_EQ(fs::file_size(path), c.want.size());
            }
        }
        // Nothing is made or changed outside the state directory.
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(outside))
            names.push_back(e.path().filename().string());
        if (std::string_view(c.name) == "link_to_a_file_elsewhere") {
            EXPECT_EQ(names, std::vector<std::string>{"their-id"});
            EXPECT_EQ(slurp(outside / "their-id"), "THEIR-ID");
        } else {
            EXPECT_TRUE(names.empty()) << names[0];
        }
    }
}

TEST_F(StoreTest, WarningsForOpenModesAndAnUnwritableDirectory) {
    struct ModeCase {
        mode_t mode;
        const char* warning;  // after the path; "" for none
    } modes[] = {{0600, ""},
                 {0400, ""},
                 {0644, " is readable by others (mode 0644)"},
                 {0640, " is readable by others (mode 0640)"},
                 {0602, " is readable by others (mode 0602)"}};
    for (const auto& c : modes) {
        const fs::path path = root / "device-id";
        fs::remove(path);
        std::ofstream(path) << "123456789\n";
        ::chmod(path.c_str(), c.mode);
        std::vector<std::string> logs;
        qr::log::Capture cap([&](std::string_view l) { logs.emplace_back(l); });
        EXPECT_EQ(loadOrCreate(root.string(), "device-id", [] { return std::string("new"); }),
                  "123456789");
        if (*c.warning) {
            EXPECT_EQ(logs,
                      std::vector<std::string>{"warning: " + path.string() + c.warning + "\n"});
        } else {
            EXPECT_TRUE(logs.empty()) << logs[0];
        }
        EXPECT_EQ(modeOf(path), c.mode);  // kept as it is
        EXPECT_EQ(slurp(path), "123456789\n");
    }

    // A state directory under a regular file can never be made: a fresh
    // value at every call, and one warning for the directory however many
    // values it should hold.
    std::ofstream(root / "plain") << "x";
    const std::string dir = (root / "plain" / "quorvale-remote").string();
    std::vector<std::string> logs;
    qr::log::Capture cap([&](std::string_view l) { logs.emplace_back(l); });
    int n = 0;
    auto gen = [&] { return "v" + std::to_string(++n); };
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v1");
    EXPECT_EQ(loadOrCreate(dir, "device-pass", gen), "v2");
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v3");
    EXPECT_EQ(logs, std::vector<std::string>{
                        "warning: state directory " + dir +
                        " is not writable: the device ID and password change at every start\n"});
}

TEST(Random, AlphabetsAndUniformity) {
    std::string id = randDigits(9);
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    std::map<char, int> counts;
    const int n = 32 * 2000;
    std::string pw = randAlnum(n);
    EXPECT_EQ(pw.find_first_of("IO01"), std::string::npos);
    for (char c : pw) counts[c]++;
    EXPECT_EQ(counts.size(), 32u);
    for (auto& [c, k] : counts) {
        // Expected 2000 each; 6 standard deviations is about +-270.
        EXPECT_GT(k, 1700) << c;
        EXPECT_LT(k, 2300) << c;
    }
    // Leading zeros are kept: among many codes some start with 0.
    bool sawZero = false;
    for (int i = 0; i < 200 && !sawZero; ++i) sawZero = randDigits(9)[0] == '0';
    EXPECT_TRUE(sawZero);
}

}  // namespace
