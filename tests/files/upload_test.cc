// Uploads through the "file" handler on a scriptable channel, into a real
// receive directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "xfer_fixture.h"

namespace qr::files {
namespace {

using namespace testing_support;

using Upload = XferTest;

TEST_F(Upload, SizesAroundOneChunk) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{1 << 20}}) {
        std::string name = "f" + std::to_string(size) + ".bin";
        std::string bytes = content(size, static_cast<unsigned>(size));
        put(name, static_cast<int64_t>(size));
        upload(bytes);
        EXPECT_EQ(end(), kPutAck) << size;
        EXPECT_EQ(readFile(recvDir + "/" + name), bytes) << size;
        EXPECT_TRUE(log.has("file: receiving \"" + name + "\" (" + std::to_string(size) +
                            " bytes) -> " + recvDir + "\n"));
        EXPECT_TRUE(log.has("file: received \"" + name + "\"\n"));
    }
}

TEST_F(Upload, TheReceiveDirectoryIsMadeWithItsParentsAndTheFileWithItsModes) {
    std::string deep = root + "/a/b/c";
    fx = newFileXfer(deep, "");
    setupFileChannel(ch, fx, nullptr);
    mode_t old = ::umask(022);
    put("x.txt", 3);
    chunk("abc");
    EXPECT_EQ(end(), kPutAck);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((deep + "/x.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 before the umask
}

TEST_F(Upload, NameTable) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: refused without a log line
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"a/b/../c.txt", "c.txt"},
        {"a\\b.txt", "a\\b.txt"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
    };
    for (const auto& c : cases) {
        log.take();
        put(c.name, 2);
        chunk("hi");
        if (c.stored) {
            EXPECT_EQ(end(), kPutAck) << c.name;
            EXPECT_EQ(readFile(recvDir + "/" + c.stored), "hi") << c.name;
        } else {
            EXPECT_EQ(end(), kNoUpload) << c.name;
            EXPECT_TRUE(log.lines().empty()) << c.name;
        }
    }
    EXPECT_EQ(tmp.entries().size(), 2u) << "nothing lands outside the receive directory";
    EXPECT_EQ(std::distance(fs::directory_iterator(recvDir), fs::directory_iterator()), 3);
}

TEST_F(Upload, SizeLimits) {
    struct Case {
        int64_t size;
        bool accepted;
    } cases[] = {{-1, false}, {5368709121, false}, {5368709120, true}, {0, true}};
    for (const auto& c : cases) {
        log.take();
        put("big.bin", c.size);
        chunk("xyz");
        if (c.accepted) {
            EXPECT_TRUE(log.has("file: receiving \"big.bin\" (" + std::to_string(c.size) +
                                " bytes) -> " + recvDir + "\n"));
            // Accepted, and then short of what it announced.
            EXPECT_EQ(end(), c.size == 0 ? kPutAck : shortUpload(3, c.size)) << c.size;
            EXPECT_EQ(fs::exists(recvDir + "/big.bin"), c.size == 0);
        } else {
            EXPECT_EQ(end(), kNoUpload) << c.size;
            EXPECT_EQ(log.lines(), std::vector<std::string>{"file: rejecting \"big.bin\" (size " +
                                                            std::to_string(c.size) + ")\n"});
        }
    }
}

TEST_F(Upload, NoSizeMakesAnEmptyFileAndDropsTheChunks) {
    text(R"({"t":"put","name":"empty.txt"})");
    chunk("dropped");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_TRUE(fs::exists(recvDir + "/empty.txt"));
    EXPECT_EQ(readFile(recvDir + "/empty.txt"), "");
}

TEST_F(Upload, MoreOrFewerBytesThanAnnounced) {
    put("more.bin", 10);
    chunk("0123456");
    chunk("789abcdef");
    chunk("ghi");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(readFile(recvDir + "/more.bin"), "0123456789");
    // Fewer: refused, and nothing kept, not even what was there.
    writeFile(recvDir + "/fewer.bin", "earlier");
    put("fewer.bin", 10);
    chunk("0123");
    EXPECT_EQ(end(), shortUpload(4, 10));
    EXPECT_EQ(readFile(recvDir + "/fewer.bin"), "earlier");
    EXPECT_TRUE(partFiles(recvDir).empty());
    EXPECT_TRUE(log.has("file: incomplete \"fewer.bin\" (4 of 10 bytes), discarded\n"));
    EXPECT_FALSE(log.has("file: received \"fewer.bin\"\n"));
}

TEST_F(Upload, ASecondEndFails) {
    put("a.txt", 1);
    chunk("a");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(end(), kNoUpload);
}

TEST_F(Upload, ANewPutAbandonsTheFirstAndLeavesItsFileAlone) {
    fs::create_directories(recvDir);
    writeFile(recvDir + "/first.bin", "the old first");
    put("first.bin", 100);
    chunk("part");
    put("second.bin", 4);
    chunk("next");
    EXPECT_EQ(partFiles(recvDir).size(), 1u);
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(readFile(recvDir + "/first.bin"), "the old first");
    EXPECT_EQ(readFile(recvDir + "/second.bin"), "next");
    EXPECT_TRUE(partFiles(recvDir).empty());
    EXPECT_EQ(end(), kNoUpload);
}

TEST_F(Upload, ARefusedPutStillAbandonsTheEarlierUpload) {
    put("first.bin", 100);
    chunk("part");
    put("x", -5);
    chunk("more");
    EXPECT_EQ(end(), kNoUpload);
    EXPECT_FALSE(fs::exists(recvDir + "/first.bin"));
    EXPECT_TRUE(partFiles(recvDir).empty());
}

// Until its last byte an upload is a hidden file beside the final name; the
// final name appears only at "end".
TEST_F(Upload, TheFileTakesItsNameOnlyWhenWhole) {
    put("w.bin", 6);
    chunk("abc");
    auto parts = partFiles(recvDir);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(fs::exists(recvDir + "/w.bin"));
    EXPECT_EQ(readFile(parts[0]), "abc");
    chunk("def");
    EXPECT_FALSE(fs::exists(recvDir + "/w.bin"));
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(readFile(recvDir + "/w.bin"), "abcdef");
    EXPECT_TRUE(partFiles(recvDir).empty());
}

// The file system would cut the name at the NUL and store another file.
TEST_F(Upload, ANameWithANulIsRefused) {
    text(R"({"t":"put","name":"a.txt\u0000.sh","size":2})");
    chunk("hi");
    EXPECT_EQ(end(), kNoUpload);
    EXPECT_FALSE(fs::exists(recvDir + "/a.txt"));
    EXPECT_TRUE(!fs::exists(recvDir) || fs::is_empty(recvDir));
}

TEST_F(Upload, AnUploadReplacesAnExistingFile) {
    fs::create_directories(recvDir);
    writeFile(recvDir + "/a.txt", "old and long contents");
    put("a.txt", 3);
    chunk("new");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(readFile(recvDir + "/a.txt"), "new");
}

TEST_F(Upload, ALinkPlantedAtTheNameIsNotFollowed) {
    fs::create_directories(recvDir);
    writeFile(root + "/target.txt", "keep me");
    fs::create_symlink(root + "/target.txt", recvDir + "/evil.txt");
    fs::create_symlink("../target.txt", recvDir + "/evil2.txt");
    for (std::string name : {"evil.txt", "evil2.txt"}) {
        log.take();
        put(name, 5);
        chunk("owned");
        EXPECT_EQ(end(), kNoUpload);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"file: create: open " + recvDir + "/" + name +
                                           ": Too many levels of symbolic links\n"});
        EXPECT_TRUE(fs::is_symlink(recvDir + "/" + name));
    }
    EXPECT_EQ(readFile(root + "/target.txt"), "keep me");
}

TEST_F(Upload, TheReceiveDirectoryCannotBeMade) {
    writeFile(root + "/plain", "x");
    fx = newFileXfer(root + "/plain/recv", "");
    setupFileChannel(ch, fx, nullptr);
    put("a.txt", 1);
    EXPECT_EQ(end(), kNoUpload);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"file: mkdir: mkdir " + root + "/plain: Not a directory\n"});
}

TEST_F(Upload, WithoutAHomeTheDefaultDirectoryIsTheWorkingDirectorys) {
    const char* home = std::getenv("HOME");
    std::string saved = home ? home : "";
    ::unsetenv("HOME");
    fs::path old = fs::current_path();
    fs::current_path(root);
    fx = newFileXfer("", "");
    setupFileChannel(ch, fx, nullptr);
    put("w.txt", 1);
    chunk("w");
    EXPECT_EQ(end(), kPutAck);
    fs::current_path(old);
    if (home) ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(readFile(root + "/QuorvaleRemote-Received/w.txt"), "w");
}

// A viewer gone mid-upload (the teardown's reset), or the state itself
// going: the part is removed and the file of that name left as it was.
TEST_F(Upload, ResetAndTeardownAbandonTheUploadAndKeepTheOldFile) {
    fs::create_directories(recvDir);
    writeFile(recvDir + "/p.bin", "original");
    put("p.bin", 10);
    chunk("12345");
    auto parts = partFiles(recvDir);
    ASSERT_EQ(parts.size(), 1u);
    fx->reset();
    EXPECT_EQ(fdsOn(parts[0]), 0);
    EXPECT_TRUE(partFiles(recvDir).empty());
    chunk("67890");
    EXPECT_EQ(end(), kNoUpload);
    EXPECT_EQ(readFile(recvDir + "/p.bin"), "original");
    fx->reset();  // idle: nothing to do

    put("p.bin", 10);
    chunk("12345");
    ASSERT_EQ(partFiles(recvDir).size(), 1u);
    fx.reset();
    EXPECT_TRUE(partFiles(recvDir).empty());
    EXPECT_EQ(readFile(recvDir + "/p.bin"), "original");
}

// In a child process: the file size limit makes the second write fail.
TEST_F(Upload, AFailedWriteAbandonsTheUpload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        fs::create_directories(recvDir);
        writeFile(recvDir + "/w.bin", "old");
        put("w.bin", 100);
        chunk("12345678");
        chunk("9");
        chunk("more");
        bool ok = end() == writeFailed("File too large") && readFile(recvDir + "/w.bin") == "old" &&
                  partFiles(recvDir).empty() && log.lines().size() == 2 &&
                  log.lines()[1] == "file: write: write " + recvDir + "/w.bin: File too large\n";
        // The failure is answered once, and the next upload goes through.
        ok = ok && end() == kNoUpload;
        put("ok.bin", 2);
        chunk("ok");
        ok = ok && end() == kPutAck && readFile(recvDir + "/ok.bin") == "ok";
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Whether this process may make a mount namespace with a tmpfs in it (root,
// or CAP_SYS_ADMIN, and no seccomp filter against it); tried in a child.
bool canMountTmpfs(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The receive directory on a full disk: a tmpfs of 256 KiB in a mount
// namespace of a child process. The write error is the answer, the file of
// that name is untouched, the space comes back, and the next upload fits.
TEST_F(Upload, ADiskFullIsAnsweredAndDestroysNothing) {
    fs::create_directories(recvDir);
    if (!canMountTmpfs(recvDir)) GTEST_SKIP() << "no mount namespace with a tmpfs here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&] {
        bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", recvDir.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!ok) std::_Exit(2);
        writeFile(recvDir + "/keep.bin", content(100000, 4));
        put("keep.bin", 1 << 20);
        upload(content(1 << 20, 5));
        std::string answer = end();
        ok = answer == writeFailed("No space left on device") &&
             readFile(recvDir + "/keep.bin") == content(100000, 4) && partFiles(recvDir).empty() &&
             log.has("file: write: write " + recvDir + "/keep.bin: No space left on device\n");
        if (!ok) std::fprintf(stderr, "answer %s\n", answer.c_str());
        put("small.bin", 100000);
        upload(content(100000, 6));
        answer = end();
        ok = ok && answer == kPutAck && readFile(recvDir + "/small.bin") == content(100000, 6);
        if (!ok) std::fprintf(stderr, "then %s\n", answer.c_str());
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Upload, TheUploadFdIsNotInherited) {
    put("c.bin", 10);
    auto parts = partFiles(recvDir);
    ASSERT_EQ(parts.size(), 1u);
    std::string path = parts[0];
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != path) continue;
        ++found;
        int fd = std::stoi(e.path().filename());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(end(), shortUpload(0, 10));
}

TEST_F(Upload, NamesAreQuotedSoTheyCannotForgeALogLine) {
    put("a\nfile: received \"x\"", -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "file: rejecting \"a\\nfile: received \\\"x\\\"\" (size -1)\n"});
    // Bytes that are not UTF-8 arrive as U+FFFD already.
    text("{\"t\":\"put\",\"name\":\"b\\u0001\\u007f\xff.txt\",\"size\":1}");
    EXPECT_TRUE(
        log.has("file: receiving \"b\\x01\\x7f\xEF\xBF\xBD.txt\" (1 bytes) -> " + recvDir + "\n"))
        << log.lines().back();
}

TEST_F(Upload, TheStatusFeedGetsEveryPutAsReceived) {
    put("../x.txt", -1);
    put("a.txt", 5);
    EXPECT_EQ(posts(), (std::vector<std::string>{"接收文件 ../x.txt (-1 字节) → 接收目录",
                                                 "接收文件 a.txt (5 字节) → 接收目录"}));
}

TEST_F(Upload, UndecodableAndUnknownMessagesAreIgnored) {
    put("a.txt", 3);
    for (const char* t :
         {"not json", R"({"t":"end"} x)", R"({"t":"ends"})", R"({"t":"put","size":"3"})",
          R"({"t":"foo"})", "null", "[]", R"({"t":"end","size":1.5})"})
        text(t);
    EXPECT_EQ(ch->sentCount(), 0u);
    chunk("abc");
    // Keys match without regard to case.
    size_t before = ch->sentCount();
    text(R"({"T":"END"})");  // the kind itself is case-sensitive: ignored
    EXPECT_EQ(ch->sentCount(), before);
    text(R"({"T":"end"})");
    ASSERT_EQ(ch->sentCount(), before + 1);
    EXPECT_EQ(ch->sent().back(), kPutAck);
    EXPECT_TRUE(log.has("file: received \"a.txt\"\n"));
}

}  // namespace
}  // namespace qr::files
