// Recording files: their names, modes, failure paths and contents, on the
// real file system.
#include "video/recording.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace qr::video {
namespace {

using namespace std::chrono;
using testsupport::LogLines;
using testsupport::TempDir;

// Local time is UTC for the duration of a test; the umask is 0 so that the
// modes asked for show as they are.
class RecordingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        oldMask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(oldMask_);
        if (oldTz_)
            ::setenv("TZ", oldTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    static system_clock::time_point at(int64_t unixSeconds, int64_t nanos) {
        return system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
    }

    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempDir tmp_{"qr-record"};

  private:
    std::optional<std::string> oldTz_;
    mode_t oldMask_ = 0;
};

// 2026-12-18 23:45:07 UTC.
constexpr int64_t kSecond = 1'797'637'507;

TEST_F(RecordingTest, NameHasNineDigitsOfNanoseconds) {
    struct Case {
        int64_t nanos;
        const char* name;
    };
    const Case cases[] = {
        {0, "session-123456789-20261218-234507.000000000.h264"},
        {5, "session-123456789-20261218-234507.000000005.h264"},
        {120'000'000, "session-123456789-20261218-234507.120000000.h264"},
        {999'999'999, "session-123456789-20261218-234507.999999999.h264"},
    };
    for (const Case& c : cases) EXPECT_EQ(recordingName("123456789", at(kSecond, c.nanos)), c.name);
}

TEST_F(RecordingTest, EmptyDirectoryRecordsNothing) {
    LogLines log;
    EXPECT_FALSE(openRecording({"", "123456789"}).has_value());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RecordingTest, CreatesDirectoriesAndAnOwnerOnlyFile) {
    LogLines log;
    std::string dir = tmp_.file("a/b/c");
    auto rec = openRecording({dir, "555000111"}, at(kSecond, 42));
    ASSERT_TRUE(rec.has_value());
    std::string path = dir + "/session-555000111-20261218-234507.000000042.h264";
    EXPECT_EQ(rec->path(), path);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"recording session to " + path + "\n"});
    for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp_.file(d)), 0755u) << d;
    EXPECT_EQ(modeOf(path), 0600u);

    const std::vector<uint8_t> a{0, 0, 0, 1, 9, 0x10}, b{0, 0, 0, 1, 9, 0x20, 0x21};
    rec->append(a);
    rec->append(b);
    EXPECT_TRUE(rec->isOpen());
    rec.reset();
    EXPECT_EQ(contents(path), std::string("\0\0\0\1\x09\x10\0\0\0\1\x09\x20\x21", 13));
}

TEST_F(RecordingTest, ExistingDirectoryAndTrailingSlash) {
    LogLines log;
    auto rec = openRecording({tmp_.path() + "/", "1"}, at(kSecond, 0));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->path(), tmp_.path() + "/session-1-20261218-234507.000000000.h264");
}

TEST_F(RecordingTest, FailurePaths) {
    std::ofstream(tmp_.file("file")) << "x";
    struct Case {
        const char* what;
        std::string dir;
        std::string line;
    };
    const Case cases[] = {
        {"the directory is a regular file", tmp_.file("file"),
         "record: mkdir: mkdir " + tmp_.file("file") + ": Not a directory\n"},
        {"a parent is a regular file", tmp_.file("file/sub"),
         "record: mkdir: mkdir " + tmp_.file("file") + ": Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; ++i) {
            LogLines log;
            EXPECT_FALSE(openRecording({c.dir, "1"}, at(kSecond, i)).has_value());
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        }
    }

    // The same name twice: the second opening fails and leaves the first
    // file alone.
    LogLines log;
    auto first = openRecording({tmp_.path(), "7"}, at(kSecond, 1));
    ASSERT_TRUE(first.has_value());
    first->append(std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(openRecording({tmp_.path(), "7"}, at(kSecond, 1)).has_value());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "record: create: open " + first->path() + ": File exists\n");
    first.reset();
    EXPECT_EQ(contents(tmp_.path() + "/session-7-20261218-234507.000000001.h264"), "\1\2\3");

    // A directory we may not write into (root may write anywhere).
    if (::geteuid() != 0) {
        std::string ro = tmp_.file("ro");
        ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
        LogLines roLog;
        EXPECT_FALSE(openRecording({ro, "1"}, at(kSecond, 0)).has_value());
        ASSERT_EQ(roLog.lines().size(), 1u);
        EXPECT_TRUE(roLog.lines()[0].starts_with("record: create: "));
    }
}

TEST_F(RecordingTest, FailedWriteStopsTheRecording) {
    LogLines log;
    Recording rec(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full");
    ASSERT_TRUE(rec.isOpen());
    rec.append(std::vector<uint8_t>{0, 0, 0, 1, 9});
    EXPECT_FALSE(rec.isOpen());
    rec.append(std::vector<uint8_t>{0, 0, 0, 1, 9});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "record: write failed, stopping recording: write /dev/full: No space left on "
                  "device\n"});
}

}  // namespace
}  // namespace qr::video
