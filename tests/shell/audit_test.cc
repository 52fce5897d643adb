// The audit file and the command slots, against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "json/value.h"
#include "shell/runner.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace qr::shell {
namespace {

using testsupport::LogLines;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// Seconds since the epoch of a UTC date and time.
SysClock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return SysClock::from_time_t(::timegm(&tm));
}

// Sets TZ for the test and puts the old value back.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

class FakeClock {
  public:
    explicit FakeClock(SysClock::time_point t) : t_(t) {}
    void set(SysClock::time_point t) {
        std::lock_guard lock(mu_);
        t_ = t;
    }
    ShellRunner::WallClock fn() {
        return [this] {
            std::lock_guard lock(mu_);
            return t_;
        };
    }

  private:
    std::mutex mu_;
    SysClock::time_point t_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AuditTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = (root_ / "state").string(); }

    ScopedTz tz_{"UTC0"};
    FakeClock clock_{utc(2024, 3, 5, 10, 20, 30)};
    testsupport::TempDir tmp_{"qr-shell-audit"};
    fs::path root_{tmp_.path()};
    std::string dir_;
};

TEST_F(AuditTest, StartCreatesTheDaysEmptyFileInPrivateDirectories) {
    std::string deep = (root_ / "a" / "b" / "state").string();
    auto r = newShellRunner(deep, clock_.fn());
    for (const auto& d : {root_ / "a", root_ / "a" / "b", fs::path(deep)}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    struct stat st {};
    std::string file = deep + "/audit-2024-03-05.jsonl";
    ASSERT_EQ(r->auditPath("2024-03-05"), file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(AuditTest, TheFileIsOpenedAppendOnlyAndCloseOnExec) {
    auto r = newShellRunner(dir_, clock_.fn());
    std::string file = r->auditPath("2024-03-05");
    int found = -1;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == file) found = std::stoi(e.path().filename());
    }
    ASSERT_GE(found, 0) << "no descriptor open on " << file;
    std::istringstream info(slurp("/proc/self/fdinfo/" + std::to_string(found)));
    std::string key;
    unsigned long flags = 0;
    while (info >> key)
        if (key == "flags:") info >> std::oct >> flags;
    EXPECT_EQ(flags & O_ACCMODE, static_cast<unsigned long>(O_WRONLY));
    EXPECT_NE(flags & O_APPEND, 0u);
    EXPECT_NE(flags & O_CLOEXEC, 0u);
}

struct RecordCase {
    const char* name;
    std::string cmd;
    int64_t code;
    std::chrono::nanoseconds elapsed;
    std::string err;
    std::string line;
};

class AuditRecords : public AuditTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(AuditRecords, OneLineWithKeysInByteOrder) {
    const auto& c = GetParam();
    auto r = newShellRunner(dir_, clock_.fn());
    EXPECT_TRUE(r->audit(c.cmd, c.code, c.elapsed, c.err));
    auto got = lines(r->auditPath("2024-03-05"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.line);
    EXPECT_EQ(slurp(r->auditPath("2024-03-05")).back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuditRecords,
    testing::Values(
        RecordCase{"success", "ls -la", 0, 1900us, "",
                   R"({"cmd":"ls -la","code":0,"ms":1,"time":"2024-03-05T10:20:30Z"})"},
        RecordCase{
            "timeout", "sleep 300", -1, 2000999999ns, "timeout",
            R"({"cmd":"sleep 300","code":-1,"err":"timeout","ms":2000,"time":"2024-03-05T10:20:30Z"})"},
        RecordCase{
            "refusal_untrimmed", "   ", -1, 0ns, "空命令",
            R"({"cmd":"   ","code":-1,"err":"空命令","ms":0,"time":"2024-03-05T10:20:30Z"})"},
        RecordCase{
            "escapes", "a > b && c < d\n", 3, 999us, "",
            R"({"cmd":"a \u003e b \u0026\u0026 c \u003c d\n","code":3,"ms":0,"time":"2024-03-05T10:20:30Z"})"},
        RecordCase{"invalid_utf8", "x\xFFy", 0, 5ms, "",
                   R"({"cmd":"x\ufffdy","code":0,"ms":5,"time":"2024-03-05T10:20:30Z"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ZoneCase {
    const char* name;
    const char* tz;
    std::string stamp;
    std::string day;
};

class AuditZones : public testing::TestWithParam<ZoneCase> {};

TEST_P(AuditZones, LocalTimeWithItsOffset) {
    ScopedTz tz(GetParam().tz);
    auto t = utc(2024, 3, 5, 23, 40, 7);
    EXPECT_EQ(localTimestamp(t), GetParam().stamp);
    EXPECT_EQ(localDay(t), GetParam().day);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuditZones,
    testing::Values(ZoneCase{"utc", "UTC0", "2024-03-05T23:40:07Z", "2024-03-05"},
                    ZoneCase{"india", "<+0530>-5:30", "2024-03-06T05:10:07+05:30", "2024-03-06"},
                    ZoneCase{"new_york", "EST5", "2024-03-05T18:40:07-05:00", "2024-03-05"},
                    ZoneCase{"newfoundland", "<-0330>3:30", "2024-03-05T20:10:07-03:30",
                             "2024-03-05"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditTest, RotatesAtTheFirstCheckOrRecordAfterMidnight) {
    clock_.set(utc(2024, 3, 5, 23, 59, 59));
    auto r = newShellRunner(dir_, clock_.fn());
    std::string day1 = r->auditPath("2024-03-05"), day2 = r->auditPath("2024-03-06");
    EXPECT_TRUE(r->audit("before", 0, 0ns, ""));
    std::string day1Text = slurp(day1);

    clock_.set(utc(2024, 3, 6, 0, 0, 1));
    EXPECT_FALSE(fs::exists(day2));  // no timer: nothing happens until a check
    EXPECT_TRUE(r->auditable());
    EXPECT_TRUE(fs::exists(day2));
    EXPECT_EQ(fs::file_size(day2), 0u);
    EXPECT_TRUE(r->audit("after", 0, 0ns, ""));
    EXPECT_EQ(slurp(day1), day1Text);
    auto l2 = lines(day2);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_NE(l2[0].find(R"("cmd":"after")"), std::string::npos);
    EXPECT_NE(l2[0].find("2024-03-06T00:00:01Z"), std::string::npos);

    // The clock going back reopens the earlier day's file and appends to it.
    clock_.set(utc(2024, 3, 5, 23, 59, 59));
    EXPECT_TRUE(r->audit("again", 0, 0ns, ""));
    EXPECT_EQ(lines(day1).size(), 2u);
}

TEST_F(AuditTest, AnExistingFileIsAppendedToNeverTruncated) {
    fs::create_directories(dir_);
    std::string file = dir_ + "/audit-2024-03-05.jsonl";
    std::ofstream(file) << "old line\n";
    auto r = newShellRunner(dir_, clock_.fn());
    EXPECT_TRUE(r->audit("new", 0, 0ns, ""));
    auto l = lines(file);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "old line");
}

TEST_F(AuditTest, UnopenableFileRefusesUntilItCanBeOpenedAgain) {
    fs::create_directories(dir_);
    std::string file = dir_ + "/audit-2024-03-05.jsonl";
    fs::create_directory(file);  // as root, only a directory in the way stops the open
    std::string failure =
        "shell: 审计文件打开失败(命令将拒绝执行): open " + file + ": Is a directory\n";
    LogLines log;

    auto r = newShellRunner(dir_, clock_.fn());
    EXPECT_EQ(log.take(), std::vector<std::string>{failure});
    EXPECT_FALSE(r->auditable());
    EXPECT_EQ(log.take(), std::vector<std::string>{failure});  // every failed try logs
    EXPECT_FALSE(r->audit("x", -1, 0ns, "审计文件不可写, 拒绝执行(防无痕命令)"));
    EXPECT_EQ(log.take(), std::vector<std::string>{failure});

    fs::remove(file);
    EXPECT_TRUE(r->auditable());
    EXPECT_TRUE(r->audit("y", 0, 0ns, ""));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(lines(file).size(), 1u);
}

TEST_F(AuditTest, AFailedWriteIsLoggedAndLaterRecordsAreTried) {
    fs::create_directories(dir_);
    fs::create_symlink("/dev/full", dir_ + "/audit-2024-03-05.jsonl");
    LogLines log;
    auto r = newShellRunner(dir_, clock_.fn());
    EXPECT_TRUE(r->audit("a", 0, 0ns, ""));
    EXPECT_TRUE(r->audit("b", 0, 0ns, ""));
    std::string warning = "warning: shell: audit write: No space left on device\n";
    EXPECT_EQ(log.take(), (std::vector<std::string>{warning, warning}));
}

TEST_F(AuditTest, ConcurrentRecordsNeverMix) {
    auto r = newShellRunner(dir_, clock_.fn());
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string cmd(6000, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) r->audit(cmd, t, 0ns, "");
        });
    for (auto& t : threads) t.join();
    auto l = lines(r->auditPath("2024-03-05"));
    ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& line : l) {
        auto v = json::parse(line);
        ASSERT_TRUE(v.ok()) << line.substr(0, 80);
        auto* cmd = v->find("cmd");
        auto* code = v->find("code");
        ASSERT_TRUE(cmd && code);
        int t = std::stoi(code->text());
        EXPECT_EQ(cmd->text(), std::string(6000, static_cast<char>('a' + t)));
    }
}

TEST(ShellSlots, FourAtOnceAndAFifthIsRefusedUntilOneIsGivenBack) {
    ShellRunner r("/nonexistent", {});
    std::vector<ShellRunner::Slot> held;
    for (int i = 0; i < 4; ++i) {
        auto s = r.trySlot();
        ASSERT_TRUE(s.has_value()) << i;
        held.push_back(std::move(*s));
    }
    EXPECT_FALSE(r.trySlot().has_value());
    held.pop_back();
    EXPECT_TRUE(r.trySlot().has_value());  // taken and given back at once
    auto again = r.trySlot();
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(r.trySlot().has_value());
}

TEST(ShellSlots, NeverMoreThanFourHeldUnderContention) {
    ShellRunner r("/nonexistent", {});
    std::atomic<int> held{0}, most{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto s = r.trySlot();
                if (!s) continue;
                taken++;
                int now = ++held;
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                --held;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 4);
    EXPECT_GT(taken.load(), 0);
    // Every slot came back.
    std::vector<ShellRunner::Slot> all;
    for (int i = 0; i < 4; ++i) {
        auto s = r.trySlot();
        ASSERT_TRUE(s.has_value());
        all.push_back(std::move(*s));
    }
}

}  // namespace
}  // namespace qr::shell
