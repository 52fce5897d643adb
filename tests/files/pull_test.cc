// Pulls through the "file" handler on a scriptable channel, out of a real
// pull directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "xfer_fixture.h"

namespace qr::files {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string beginMsg(const std::string& name, int64_t size) {
    return size == 0
               ? R"({"t":"begin","name":")" + name + R"("})"
               : R"({"t":"begin","name":")" + name + R"(","size":)" + std::to_string(size) + "}";
}
std::string endMsg(const std::string& name) { return R"({"t":"end","name":")" + name + R"("})"; }

// Changes the working directory for one scope.
class InDir {
  public:
    explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

  private:
    fs::path old_;
};

using Pull = XferTest;

TEST_F(Pull, SizesAroundOneChunk) {
    struct Case {
        size_t size;
        size_t messages;  // binary ones
    } cases[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {100000, 7}};
    for (const auto& c : cases) {
        std::string name = "p" + std::to_string(c.size);
        std::string bytes = content(c.size, 3);
        writeFile(pullDir + "/" + name, bytes);
        log.take();
        auto got = pull(pullDir + "/" + name);
        ASSERT_EQ(got.size(), c.messages + 2) << c.size;
        EXPECT_EQ(got.front(), beginMsg(name, static_cast<int64_t>(c.size)));
        EXPECT_EQ(got.back(), endMsg(name));
        std::string joined;
        for (size_t i = 1; i + 1 < got.size(); ++i) {
            EXPECT_LE(got[i].size(), kChunkBytes);
            joined += got[i];
        }
        EXPECT_EQ(joined, bytes) << c.size;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"file: sent \"" + name + "\"\n"});
    }
}

TEST_F(Pull, RefusalsAnsweredAndNotLogged) {
    writeFile(pullDir + "/a.txt", "a");
    writeFile(root + "/outside.txt", "o");
    fs::create_directories(pullDir + "/sub");
    struct Case {
        std::string path;
        std::string answer;
    } cases[] = {
        {root + "/outside.txt", kOutside},
        {pullDir + "/../outside.txt", kOutside},
        {pullDir + "d/x", kOutside},
        {"/", kOutside},
        {pullDir, kInvalid},
        {pullDir + "/", kInvalid},
        {pullDir + "/sub", kInvalid},
        {pullDir + "/sub/../missing.txt", R"({"t":"err","msg":"打开失败: open )" + pullDir +
                                              R"(/missing.txt: No such file or directory"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull(c.path), std::vector<std::string>{c.answer}) << c.path;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Pull, DisabledWithoutAPullDirectory) {
    fx = newFileXfer(recvDir, "");
    setupFileChannel(ch, fx, nullptr);
    EXPECT_EQ(
        pull("/etc/hostname"),
        std::vector<std::string>{R"x({"t":"err","msg":"拉取未启用(需在被控端配置 -pull-dir)"})x"});
}

TEST_F(Pull, ThePullDirectoryRootAdmitsNoFile) {
    make({}, "/");
    EXPECT_EQ(pull("/etc/hostname"), std::vector<std::string>{kOutside});
    EXPECT_EQ(pull("/"), std::vector<std::string>{kInvalid});
}

TEST_F(Pull, ARelativePathIsResolvedAgainstTheWorkingDirectory) {
    writeFile(pullDir + "/a.txt", "inside");
    writeFile(root + "/a.txt", "outside");
    InDir in(root);
    auto got = pull("pull/a.txt");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], beginMsg("a.txt", 6));
    EXPECT_EQ(got[1], "inside");
    // Not against the pull directory: ./a.txt is the working directory's.
    EXPECT_EQ(pull("a.txt"), std::vector<std::string>{kOutside});
}

TEST_F(Pull, ARelativePullDirectoryIsMadeAbsoluteAtTheStart) {
    writeFile(pullDir + "/a.txt", "x");
    {
        InDir in(root);
        make({}, "pull/./");
    }
    EXPECT_EQ(fx->pullDir(), pullDir);
    EXPECT_EQ(pull(pullDir + "/a.txt").size(), 3u);
}

TEST_F(Pull, TheNamesComeFromThePathAsGiven) {
    writeFile(pullDir + "/a.txt", "x");
    fs::create_directories(pullDir + "/sub");
    auto got = pull(pullDir + "/sub/../a.txt");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], beginMsg("a.txt", 1));
    EXPECT_EQ(got[2], endMsg("a.txt"));
}

// Each row for both ways of resolving: openat2 beneath the directory, and
// the realpath fallback.
struct LinkCase {
    const char* link;    // in the pull directory
    std::string target;  // as written into the link
    bool servedBeneath;
    bool servedRealPath;
};

class PullLinks : public XferTest, public ::testing::WithParamInterface<Resolve> {};

TEST_P(PullLinks, SymbolicLinks) {
    make({{}, GetParam()});
    writeFile(pullDir + "/a.txt", "inside");
    fs::create_directories(pullDir + "/sub");
    fs::create_directories(root + "/secret");
    writeFile(root + "/secret/s.txt", "secret");
    const LinkCase cases[] = {
        {"passwd", "/etc/passwd", false, false},
        {"rel", "a.txt", true, true},
        {"sub/up", "../a.txt", true, true},
        {"abs", pullDir + "/a.txt", false, true},  // RESOLVE_BENEATH refuses absolute links
        {"escape", "../secret/s.txt", false, false},
        {"dirlink", "../secret", false, false},
        {"loop", "loop", false, false},
    };
    for (const auto& c : cases) fs::create_symlink(c.target, pullDir + "/" + c.link);
    for (const auto& c : cases) {
        std::string path =
            pullDir + "/" + c.link + (std::string(c.link) == "dirlink" ? "/s.txt" : "");
        bool served = GetParam() == Resolve::Beneath ? c.servedBeneath : c.servedRealPath;
        auto got = pull(path);
        if (served) {
            ASSERT_EQ(got.size(), 3u) << c.link;
            EXPECT_EQ(got[1], "inside") << c.link;
        } else {
            EXPECT_EQ(got, std::vector<std::string>{kOutside}) << c.link;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, PullLinks, ::testing::Values(Resolve::Beneath, Resolve::RealPath));

TEST_F(Pull, SizeLimit) {
    std::string big = pullDir + "/big.bin";
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 5368709121), 0);  // sparse
    EXPECT_EQ(pull(big), std::vector<std::string>{R"({"t":"err","msg":"文件过大"})"});

    // Exactly 5 GiB goes; the channel never drains, then closes.
    ASSERT_EQ(::ftruncate(fd.get(), 5368709120), 0);
    fd.reset();
    ch->bufferedBy = [] { return kPullHighWater + 1; };
    get(big);
    ASSERT_TRUE(ch->waitFor([](const auto& sent) { return sent.size() == 2; }));
    EXPECT_EQ(ch->sent().back(), beginMsg("big.bin", 5368709120));
    // Several looks at the amount, 20 ms apart, and nothing more sent.
    ASSERT_TRUE(ch->waitFor([&] { return ch->bufferedCalls() >= 3; }));
    EXPECT_EQ(ch->sentCount(), 2u);
    EXPECT_EQ(fdsOn(big), 1);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == big) {
            EXPECT_TRUE(::fcntl(std::stoi(e.path().filename()), F_GETFD) & FD_CLOEXEC);
        }
    }
    log.take();
    ch->fireClose();
    fx->waitForPulls();
    EXPECT_EQ(fdsOn(big), 0) << "the pull's file stayed open";
    EXPECT_TRUE(log.lines().empty()) << "a pull ended by a closing channel says nothing";
}

TEST_F(Pull, BackPressureAtFourMiB) {
    std::string bytes = content(200000, 9);
    writeFile(pullDir + "/b.bin", bytes);
    std::atomic<uint64_t> amount{kPullHighWater + 1};
    ch->bufferedBy = [&] { return amount.load(); };
    get(pullDir + "/b.bin");
    ASSERT_TRUE(ch->waitFor([&] { return ch->bufferedCalls() >= 3; }));
    EXPECT_EQ(ch->sentCount(), 1u) << "data went out above the high-water mark";
    amount = kPullHighWater;  // at the mark: more may go
    fx->waitForPulls();
    auto sent = ch->sent();
    ASSERT_EQ(sent.size(), 2u + (bytes.size() + kChunkBytes - 1) / kChunkBytes);
    EXPECT_EQ(sent.back(), endMsg("b.bin"));
}

TEST_F(Pull, AFailedSendIsLoggedAndEndsThePull) {
    writeFile(pullDir + "/c.bin", content(40000));
    ch->sendError = "sctp: connection lost";
    auto got = pull(pullDir + "/c.bin");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"file: send: sctp: connection lost\n"});
    EXPECT_EQ(fdsOn(pullDir + "/c.bin"), 0);
}

TEST_F(Pull, AReadErrorPartWaySendsErrInsteadOfEnd) {
    constexpr size_t kFailAfter = 20000;
    auto total = std::make_shared<std::atomic<size_t>>(0);
    make({[total](int fd, void* buf, size_t n) -> ssize_t {
              if (total->load() >= kFailAfter) {
                  errno = EIO;
                  return -1;
              }
              ssize_t got = ::read(fd, buf, std::min(n, kFailAfter - total->load()));
              if (got > 0) *total += static_cast<size_t>(got);
              return got;
          },
          Resolve::Beneath});
    std::string bytes = content(50000);
    writeFile(pullDir + "/r.bin", bytes);
    auto got = pull(pullDir + "/r.bin");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], beginMsg("r.bin", 50000));
    EXPECT_EQ(got[1] + got[2], bytes.substr(0, kFailAfter));
    EXPECT_EQ(got[3],
              R"({"t":"err","msg":"读取失败: read )" + pullDir + R"(/r.bin: Input/output error"})");
    EXPECT_TRUE(log.lines().empty()) << "no \"file: sent\" for a cut-off file";
}

TEST_F(Pull, PullsRunOneAtATimeAndUploadsGoOnMeanwhile) {
    writeFile(pullDir + "/one.bin", content(50000, 1));
    writeFile(pullDir + "/two.bin", content(50000, 2));
    std::atomic<uint64_t> amount{kPullHighWater + 1};
    ch->bufferedBy = [&] { return amount.load(); };
    get(pullDir + "/one.bin");
    // The first holds the lock before the second asks for it.
    ASSERT_TRUE(ch->waitFor([](const auto& sent) { return !sent.empty(); }));
    get(pullDir + "/two.bin");
    ASSERT_TRUE(ch->waitFor([&] { return ch->bufferedCalls() >= 3; }));
    EXPECT_EQ(ch->sent(), std::vector<std::string>{beginMsg("one.bin", 50000)});
    // The upload takes the other lock.
    put("up.txt", 2);
    chunk("ok");
    EXPECT_EQ(end(), kPutAck);
    amount = 0;
    fx->waitForPulls();
    auto sent = ch->sent();
    // begin, 4 chunks, end for each, and the put-ack between.
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(sent[1], kPutAck);
    EXPECT_EQ(sent[6], endMsg("one.bin"));
    EXPECT_EQ(sent[7], beginMsg("two.bin", 50000));
    EXPECT_EQ(sent[12], endMsg("two.bin"));
}

TEST_F(Pull, TheStatusFeedGetsThePathAsReceived) {
    get("../x");
    get(pullDir + "/none");
    fx->waitForPulls();
    EXPECT_EQ(posts(),
              (std::vector<std::string>{"对方取回文件 ../x", "对方取回文件 " + pullDir + "/none"}));
}

// The file system would cut the path at the NUL and serve another file.
TEST_F(Pull, APathWithANulIsRefused) {
    writeFile(pullDir + "/a.txt", "a");
    size_t before = ch->sentCount();
    text(R"({"t":"get","path":")" + pullDir + R"(/a.txt\u0000.zip"})");
    fx->waitForPulls();
    auto sent = ch->sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
              std::vector<std::string>{kOutside});
}

// The threads of this process, and how many bear `name`.
int threadCount(const std::string& name = "") {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        if (name.empty() || readFile(e.path() / "comm") == name + "\n") ++n;
    }
    return n;
}

// A channel's pulls queue on one worker thread named qr-pull; a "get" beyond
// 64 waiting is refused, answered between two pulls, and the rest all run.
TEST_F(Pull, PullsQueueOnOneWorkerAndAFullQueueIsRefused) {
    writeFile(pullDir + "/q.bin", content(20000, 4));
    std::atomic<uint64_t> amount{kPullHighWater + 1};
    ch->bufferedBy = [&] { return amount.load(); };
    const int threadsBefore = threadCount();
    get(pullDir + "/q.bin");
    ASSERT_TRUE(ch->waitFor([](const auto& sent) { return sent.size() == 1; }));
    // The first is stuck behind the full channel; 64 wait, 2 are too many.
    for (size_t i = 0; i < kMaxQueuedPulls + 2; ++i) get(pullDir + "/q.bin");
    // One worker (a thread each, as before, would be 67); the slack is for
    // threads of earlier tests that are joined and not yet gone from /proc.
    EXPECT_LE(threadCount(), threadsBefore + 3);
    EXPECT_GE(threadCount("qr-pull"), 1);
    EXPECT_EQ(ch->sentCount(), 1u) << "nothing may land inside the file being sent";
    amount = 0;
    fx->waitForPulls();
    const std::string full = R"({"t":"err","msg":")" + std::string(kPullQueueFull) + R"("})";
    auto sent = ch->sent();
    // begin, 2 chunks, end for each pull, the refusals right after the first.
    ASSERT_EQ(sent.size(), (kMaxQueuedPulls + 1) * 4 + 2);
    EXPECT_EQ(sent[3], endMsg("q.bin"));
    EXPECT_EQ(sent[4], full);
    EXPECT_EQ(sent[5], full);
    EXPECT_EQ(sent[6], beginMsg("q.bin", 20000));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), endMsg("q.bin")),
              static_cast<long>(kMaxQueuedPulls + 1));
}

// A congested channel is waited on through its low-amount signal, armed
// once however long the wait, rather than polled alone.
TEST_F(Pull, BackPressureWaitsForTheLowAmountSignal) {
    std::string bytes = content(100000, 2);
    writeFile(pullDir + "/l.bin", bytes);
    ch->buffered = kPullHighWater + 1;
    get(pullDir + "/l.bin");
    ASSERT_TRUE(ch->waitFor([&] { return ch->lowWaiters() == 1 && ch->bufferedCalls() >= 4; }));
    EXPECT_EQ(ch->lowWaiters(), 1u);
    EXPECT_EQ(ch->sentCount(), 1u);
    ch->setBuffered(0);
    fx->waitForPulls();
    EXPECT_EQ(ch->sent().back(), endMsg("l.bin"));
}

// Seven refused pulls, two served ones and an upload, over and over, with
// the pulls of one round still running while the next round comes: every
// request is answered (a "get" finding the queue full by its refusal).
TEST_F(Pull, RefusedPullsNeverSilenceTheChannel) {
    writeFile(pullDir + "/r.bin", content(40000, 8));
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 7; ++i) get(root + "/outside-" + std::to_string(i));
        get(pullDir + "/r.bin");
        get(pullDir + "/r.bin");
        put("u.bin", 3);
        chunk("abc");
        text(R"({"t":"end"})");  // the pulls send meanwhile: counted below
    }
    fx->waitForPulls();
    auto sent = ch->sent();
    const std::string full = R"({"t":"err","msg":")" + std::string(kPullQueueFull) + R"("})";
    auto outside = std::count(sent.begin(), sent.end(), kOutside);
    auto served = std::count(sent.begin(), sent.end(), endMsg("r.bin"));
    auto refused = std::count(sent.begin(), sent.end(), full);
    EXPECT_EQ(outside + served + refused, 9 * kRounds)
        << outside << " refused, " << served << " served, " << refused << " beyond the queue";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kPutAck), kRounds);
}

TEST_F(Pull, TheStateGoingAwayStopsARunningPull) {
    writeFile(pullDir + "/s.bin", content(50000));
    ch->bufferedBy = [] { return kPullHighWater + 1; };
    get(pullDir + "/s.bin");
    ASSERT_TRUE(ch->waitFor([&] { return ch->bufferedCalls() >= 2; }));
    fx.reset();  // joins the pull, which stops at once
    EXPECT_EQ(fdsOn(pullDir + "/s.bin"), 0);
    ch->fireMessage(R"({"t":"get","path":"/x"})");  // the handler outlives the state harmlessly
}

}  // namespace
}  // namespace qr::files
