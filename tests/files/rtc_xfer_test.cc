// Uploads and pulls over a real data channel between two peer connections
// of the WebRTC layer, with contents checked by hash.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "files/channel.h"
#include "files/file_msg.h"
#include "sha256.h"
#include "support/buffered_low.h"
#include "support/rtc_pair.h"
#include "support/watched.h"
#include "xfer_fixture.h"

namespace qr::files {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

// What the viewer received: every text, and the binary bytes as a hash.
class Viewer {
  public:
    void take(const rtc::Message& m) {
        got_.update([&](Got& g) {
            if (m.binary) {
                g.hash.add(m.data);
                g.bytes += m.data.size();
                ++g.binaries;
                if (m.data.size() > g.biggest) g.biggest = m.data.size();
            } else {
                g.texts.push_back(m.data);
            }
        });
    }
    // Waits for a text message starting with `prefix`; returns it.
    std::string waitText(const std::string& prefix, std::chrono::seconds timeout = 120s) {
        std::string found;
        got_.waitFor(
            [&](const Got& g) {
                for (const auto& t : g.texts)
                    if (t.rfind(prefix, 0) == 0) return found = t, true;
                return false;
            },
            timeout);
        return found;
    }
    // The next text message not yet returned by this call, in order.
    std::string nextText(std::chrono::seconds timeout = 60s) {
        if (!got_.waitFor([](const Got& g) { return g.texts.size() > g.next; }, timeout)) return "";
        std::string text;
        got_.update([&](Got& g) { text = g.texts[g.next++]; });
        return text;
    }
    bool waitBytes(uint64_t n, std::chrono::seconds timeout = 60s) {
        return got_.waitFor([&](const Got& g) { return g.bytes >= n; }, timeout);
    }
    struct Totals {
        std::vector<std::string> texts;
        uint64_t bytes, binaries, biggest;
        std::string sha;
    };
    // What arrived so far, forgotten for the next transfer.
    Totals take() {
        Totals t;
        got_.update([&](Got& g) {
            t = {std::exchange(g.texts, {}), g.bytes, g.binaries, g.biggest, g.hash.hex()};
            g = Got{};
        });
        return t;
    }

  private:
    struct Got {
        std::vector<std::string> texts;
        Sha256 hash;
        uint64_t bytes = 0, binaries = 0, biggest = 0;
        size_t next = 0;  // of texts, for nextText()
    };
    testsupport::Watched<Got> got_;
};

class RtcXfer : public XferTest {
  protected:
    void SetUp() override {
        XferTest::SetUp();
        pair_.onRemoteMessage = [this](const rtc::Message& m) { viewer_.take(m); };
        ASSERT_EQ(pair_.create("file"), "");
        setupFileChannel(pair_.agentChannel, fx, nullptr);
        ASSERT_EQ(pair_.connect(), "");
        vch_ = pair_.remoteChannel();
    }
    void TearDown() override {
        pair_.agent->close();
        // No message may reach viewer_ once it goes (it is destroyed before
        // pair_), and close() returns only when no callback runs any more.
        if (pair_.remote) pair_.remote->close();
        XferTest::TearDown();
    }
    // The viewer's upload of `size` bytes in 16 KiB messages with the
    // browser's flow control; returns the content's hash.
    std::string upload(const std::string& name, size_t size, unsigned seed) {
        FileMsg put{"put", name, "", static_cast<int64_t>(size), ""};
        EXPECT_FALSE(vch_->sendText(json::encode(put)));
        Sha256 h;
        for (size_t off = 0; off < size; off += kChunkBytes) {
            if (vch_->bufferedAmount() > kHigh) {
                EXPECT_TRUE(testsupport::waitBufferedLow(*vch_, kLow, 60s));
            }
            std::string piece = contentAt(off, std::min(kChunkBytes, size - off), seed);
            h.add(piece);
            EXPECT_FALSE(vch_->sendBinary(piece));
        }
        EXPECT_FALSE(vch_->sendText(R"({"t":"end"})"));
        return h.hex();
    }
    // Writes a file of `size` bytes into the pull directory; its hash.
    std::string makePullFile(const std::string& name, size_t size, unsigned seed) {
        std::ofstream out(pullDir + "/" + name, std::ios::binary);
        Sha256 h;
        for (size_t off = 0; off < size; off += 1 << 20) {
            std::string piece = contentAt(off, std::min<size_t>(1 << 20, size - off), seed);
            h.add(piece);
            out << piece;
        }
        return h.hex();
    }
    static std::string fileSha(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        Sha256 h;
        std::string buf(1 << 20, '\0');
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            h.add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
        return h.hex();
    }

    testsupport::RtcPair pair_;
    Viewer viewer_;
    rtc::DataChannelPtr vch_;
};

const size_t kSizes[] = {0, 16384, 16385, 100'000'000};

TEST_F(RtcXfer, UploadsCheckedByHash) {
    for (size_t size : kSizes) {
        std::string name = "up-" + std::to_string(size) + ".bin";
        std::string sha = upload(name, size, 5);
        EXPECT_EQ(viewer_.waitText("{"), kPutAck) << size;
        viewer_.take();
        EXPECT_EQ(fs::file_size(recvDir + "/" + name), size);
        EXPECT_EQ(fileSha(recvDir + "/" + name), sha) << size;
    }
}

TEST_F(RtcXfer, PullsCheckedByHash) {
    for (size_t size : kSizes) {
        std::string name = "down-" + std::to_string(size) + ".bin";
        std::string sha = makePullFile(name, size, 6);
        FileMsg get{"get", "", pullDir + "/" + name, 0, ""};
        ASSERT_FALSE(vch_->sendText(json::encode(get)));
        std::string end = R"({"t":"end","name":")" + name + R"("})";
        EXPECT_EQ(viewer_.waitText(R"({"t":"end")"), end) << size;
        auto got = viewer_.take();
        ASSERT_EQ(got.texts.size(), 2u);
        FileMsg begin{"begin", name, "", static_cast<int64_t>(size), ""};
        EXPECT_EQ(got.texts[0], json::encode(begin));
        EXPECT_EQ(got.bytes, size);
        EXPECT_EQ(got.sha, sha) << size;
        EXPECT_EQ(got.binaries, (size + kChunkBytes - 1) / kChunkBytes);
        EXPECT_LE(got.biggest, kChunkBytes);
    }
}

TEST_F(RtcXfer, UploadAndPullAtOnce) {
    std::string pullSha = makePullFile("both.bin", 20'000'000, 7);
    FileMsg get{"get", "", pullDir + "/both.bin", 0, ""};
    ASSERT_FALSE(vch_->sendText(json::encode(get)));
    std::string upSha = upload("both-up.bin", 20'000'000, 8);
    EXPECT_FALSE(viewer_.waitText(R"({"t":"end")").empty());
    EXPECT_FALSE(viewer_.waitText(kPutAck).empty());
    auto got = viewer_.take();
    EXPECT_EQ(got.sha, pullSha);
    EXPECT_EQ(fileSha(recvDir + "/both-up.bin"), upSha);
}

TEST_F(RtcXfer, APullEndsWhenTheChannelCloses) {
    makePullFile("long.bin", 100'000'000, 9);
    std::string path = pullDir + "/long.bin";
    FileMsg get{"get", "", path, 0, ""};
    ASSERT_FALSE(vch_->sendText(json::encode(get)));
    ASSERT_TRUE(viewer_.waitBytes(1 << 20));
    vch_->close();
    auto done = std::async(std::launch::async, [this] { fx->waitForPulls(); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the pull went on after the close";
    EXPECT_EQ(fdsOn(path), 0) << "the pull's file stayed open";
    EXPECT_LT(viewer_.take().bytes, 100'000'000u);
    for (const auto& l : log.lines()) EXPECT_EQ(l.rfind("file: sent", 0), std::string::npos) << l;
}

// The edge cases of the scriptable channel's tables, once more over the
// real channel: every answer comes back in order.
TEST_F(RtcXfer, EdgeCasesOverARealChannel) {
    auto put = [&](const std::string& name, int64_t size) {
        ASSERT_FALSE(vch_->sendText(json::encode(FileMsg{"put", name, "", size, ""})));
    };
    auto bin = [&](const std::string& b) { ASSERT_FALSE(vch_->sendBinary(b)); };
    auto end = [&] {
        EXPECT_FALSE(vch_->sendText(R"({"t":"end"})"));
        return viewer_.nextText();
    };
    auto get = [&](const std::string& path) {
        EXPECT_FALSE(vch_->sendText(json::encode(FileMsg{"get", "", path, 0, ""})));
    };
    // Names.
    const std::pair<const char*, const char*> names[] = {{"../../etc/passwd", "passwd"},
                                                         {"a/b/../c.txt", "c.txt"},
                                                         {"a\\b.txt", "a\\b.txt"},
                                                         {"", nullptr},
                                                         {".", nullptr},
                                                         {"..", nullptr}};
    for (const auto& [name, stored] : names) {
        put(name, 2);
        bin("hi");
        EXPECT_EQ(end(), stored ? kPutAck : kNoUpload) << name;
        if (stored) {
            EXPECT_EQ(readFile(recvDir + "/" + stored), "hi");
        }
    }
    // Sizes.
    for (int64_t size : {int64_t{-1}, int64_t{5368709121}}) {
        put("s.bin", size);
        bin("x");
        EXPECT_EQ(end(), kNoUpload) << size;
    }
    put("s.bin", 5368709120);
    bin("x");
    EXPECT_EQ(end(), shortUpload(1, 5368709120));  // accepted, then short
    // More and fewer bytes than announced, a second end, a put during a put.
    put("more.bin", 3);
    bin("abcdef");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_EQ(readFile(recvDir + "/more.bin"), "abc");
    put("fewer.bin", 30);
    bin("abc");
    EXPECT_EQ(end(), shortUpload(3, 30));
    EXPECT_FALSE(fs::exists(recvDir + "/fewer.bin"));
    EXPECT_EQ(end(), kNoUpload);
    put("first.bin", 30);
    bin("part");
    put("second.bin", 4);
    bin("next");
    EXPECT_EQ(end(), kPutAck);
    EXPECT_FALSE(fs::exists(recvDir + "/first.bin"));
    EXPECT_TRUE(partFiles(recvDir).empty());
    EXPECT_EQ(readFile(recvDir + "/second.bin"), "next");
    // A link planted in the receive directory.
    writeFile(root + "/target.txt", "keep");
    fs::create_symlink(root + "/target.txt", recvDir + "/planted.txt");
    put("planted.txt", 4);
    bin("evil");
    EXPECT_EQ(end(), kNoUpload);
    EXPECT_EQ(readFile(root + "/target.txt"), "keep");
    // Links in the pull directory, and a relative path.
    writeFile(pullDir + "/a.txt", "inside");
    fs::create_symlink("/etc/passwd", pullDir + "/passwd");
    fs::create_symlink("a.txt", pullDir + "/rel");
    fs::create_symlink(pullDir + "/a.txt", pullDir + "/abs");
    get(pullDir + "/passwd");
    EXPECT_EQ(viewer_.nextText(), kOutside);
    get(pullDir + "/abs");
    EXPECT_EQ(viewer_.nextText(), kOutside);
    get(pullDir + "/rel");
    EXPECT_EQ(viewer_.nextText(), R"({"t":"begin","name":"rel","size":6})");
    EXPECT_EQ(viewer_.nextText(), R"({"t":"end","name":"rel"})");
    fs::path old = fs::current_path();
    fs::current_path(root);
    get("pull/a.txt");
    EXPECT_EQ(viewer_.nextText(), R"({"t":"begin","name":"a.txt","size":6})");
    EXPECT_EQ(viewer_.nextText(), R"({"t":"end","name":"a.txt"})");
    fx->waitForPulls();
    fs::current_path(old);
    EXPECT_EQ(viewer_.take().sha, [] {
        Sha256 h;
        h.add("insideinside");
        return h.hex();
    }());
}

TEST_F(RtcXfer, TeardownRemovesAPartialUploadAndKeepsTheOldFile) {
    fs::create_directories(recvDir);
    writeFile(recvDir + "/cut.bin", "before");
    FileMsg put{"put", "cut.bin", "", 1 << 20, ""};
    ASSERT_FALSE(vch_->sendText(json::encode(put)));
    ASSERT_FALSE(vch_->sendBinary(contentAt(0, 1000)));
    ASSERT_FALSE(vch_->sendText(R"({"t":"get","path":"/nowhere"})"));
    // The answer to the "get" comes after the chunk was written.
    EXPECT_EQ(viewer_.waitText(R"({"t":"err")"), kOutside);
    pair_.agent->close();
    fx->reset();
    EXPECT_EQ(readFile(recvDir + "/cut.bin"), "before");
    EXPECT_TRUE(partFiles(recvDir).empty());
}

}  // namespace
}  // namespace qr::files
