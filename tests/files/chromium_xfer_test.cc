// The file channel between our WebRTC layer and a viewer in headless
// Chromium: a real peer no one here wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "files/channel.h"
#include "files/file_msg.h"
#include "peers/chromium_console.h"
#include "sha256.h"
#include "xfer_fixture.h"

namespace qr::files {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Json = testpeer::Json;

class ChromiumXfer : public XferTest {
  protected:
    void SetUp() override {
        XferTest::SetUp();
        auto pc = rtc::makeFactory()->create({});
        ASSERT_TRUE(pc.ok()) << pc.error().text();
        pc_ = *pc;
        auto c = pc_->createDataChannel("file");
        ASSERT_TRUE(c.ok()) << c.error().text();
        setupFileChannel(*c, fx, nullptr);
        auto e = viewer_.start(pc_, {"file"});
        ASSERT_FALSE(e) << e.text();
    }
    void TearDown() override {
        if (pc_) pc_->close();
        XferTest::TearDown();
    }
    void send(const Json& request) {
        Json r = request;
        r["type"] = "send";
        r["label"] = "file";
        ASSERT_FALSE(viewer_.peer().send(r));
    }
    // Every "message" line on the channel received so far, in order.
    std::vector<Json> messages() {
        return viewer_.peer().take([](const Json& j) {
            return j.value("type", "") == "message" && j.value("label", "") == "file";
        });
    }

    rtc::PeerConnectionPtr pc_;
    testpeer::ChromiumConsole viewer_;
};

// The browser uploads `count` pattern messages of 16 KiB and then `tail`
// (0 or 1) zero bytes; the stored file must be exactly those bytes.
TEST_F(ChromiumXfer, UploadsFromTheBrowser) {
    struct Case {
        size_t count;
        size_t tail;
    } cases[] = {{0, 0}, {1, 0}, {1, 1}, {1280, 0}};
    for (const auto& c : cases) {
        size_t size = c.count * kChunkBytes + c.tail;
        std::string name = "b-" + std::to_string(size) + ".bin";
        Sha256 want;
        for (size_t j = 0; j < c.count; ++j) want.add(testpeer::pattern(kChunkBytes, j));
        if (c.tail > 0) want.add(std::string(1, '\0'));  // the tail is one zero byte
        send({{"text", json::encode(FileMsg{"put", name, "", static_cast<int64_t>(size), ""})}});
        if (c.count > 0) send({{"binary", true}, {"size", kChunkBytes}, {"count", c.count}});
        if (c.tail > 0) send({{"base64", "AA=="}});
        send({{"text", R"({"t":"end"})"}});
        auto ack = viewer_.waitText("file", "{", 120s);
        ASSERT_TRUE(ack.ok()) << ack.error().text();
        EXPECT_EQ(ack->value("text", ""), kPutAck) << size;
        messages();
        std::string stored = readFile(recvDir + "/" + name);
        ASSERT_EQ(stored.size(), size);
        Sha256 got;
        got.add(stored);
        EXPECT_EQ(got.hex(), want.hex()) << size;
    }
}

TEST_F(ChromiumXfer, PullsToTheBrowser) {
    for (size_t size : {size_t{0}, size_t{16384}, size_t{16385}, size_t{20'000'000}}) {
        std::string name = "d-" + std::to_string(size) + ".bin";
        std::string bytes = content(size, 4);
        writeFile(pullDir + "/" + name, bytes);
        send({{"text", json::encode(FileMsg{"get", "", pullDir + "/" + name, 0, ""})}});
        auto end = viewer_.waitText("file", R"({"t":"end")", 120s);
        ASSERT_TRUE(end.ok()) << end.error().text();
        EXPECT_EQ(end->value("text", ""), R"({"t":"end","name":")" + name + R"("})");
        auto ms = messages();
        // The end line was taken by the wait: begin and the chunks remain.
        ASSERT_EQ(ms.size(), 1 + (size + kChunkBytes - 1) / kChunkBytes) << size;
        EXPECT_EQ(ms[0].value("text", ""),
                  json::encode(FileMsg{"begin", name, "", static_cast<int64_t>(size), ""}));
        for (size_t i = 1; i < ms.size(); ++i) {
            size_t off = (i - 1) * kChunkBytes;
            std::string piece = bytes.substr(off, kChunkBytes);
            ASSERT_TRUE(ms[i].value("binary", false));
            ASSERT_EQ(ms[i].value("sha256", ""), testpeer::sha256Hex(piece)) << size << " " << i;
        }
    }
}

}  // namespace
}  // namespace qr::files
