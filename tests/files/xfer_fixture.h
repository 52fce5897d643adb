// A FileXfer with its receive and pull directories in a fresh temporary
// directory, the "file" handler on a scriptable channel, the status feed on
// a pipe, and the log lines of the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/channel.h"
#include "files/file_xfer.h"
#include "json/value.h"
#include "statuswin/status_win.h"
#include "support/fake_channel.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace qr::files::testing_support {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Deterministic bytes: `n` bytes from `offset` of the content with seed s.
inline std::string contentAt(size_t offset, size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    for (size_t k = 0; k < n; ++k) {
        size_t i = offset + k;
        out[k] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return out;
}
inline std::string content(size_t size, unsigned seed = 1) { return contentAt(0, size, seed); }

// How many of this process's fds are open on `path`.
inline int fdsOn(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == path) ++n;
    }
    return n;
}

class XferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(pullDir);
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        feedRead_.reset(p[0]);
        win_ = std::make_shared<statuswin::StatusWin>(UniqueFd(p[1]));
        make();
    }
    void TearDown() override {
        if (fx) fx->waitForPulls();
    }
    // (Re)makes the state and installs the handler on a fresh channel.
    void make(XferTuning tuning = {}, std::string pull = "") {
        if (fx) fx->waitForPulls();
        fx = newFileXfer(recvDir, pull.empty() ? pullDir : pull, std::move(tuning));
        ch = std::make_shared<testsupport::FakeChannel>("file");
        setupFileChannel(ch, fx, std::make_shared<statuswin::ActivityLine>(win_));
    }

    void text(const std::string& t) { ch->fireMessage(t); }
    void put(const std::string& name, int64_t size) {
        text(json::write(json::Value::object({{"t", json::Value::string("put")},
                                              {"name", json::Value::string(name)},
                                              {"size", json::Value::integer(size)}})));
    }
    void chunk(const std::string& bytes) { ch->fireMessage(bytes, true); }
    void upload(const std::string& bytes, size_t step = 16384) {
        for (size_t i = 0; i < bytes.size(); i += step) chunk(bytes.substr(i, step));
    }
    // Sends "end" and returns the answer.
    std::string end() {
        size_t before = ch->sentCount();
        text(R"({"t":"end"})");
        auto sent = ch->sent();
        EXPECT_EQ(sent.size(), before + 1);
        return sent.size() > before ? sent.back() : "";
    }
    void get(const std::string& path) {
        text(json::write(json::Value::object(
            {{"t", json::Value::string("get")}, {"path", json::Value::string(path)}})));
    }
    // The messages of one finished pull.
    std::vector<std::string> pull(const std::string& path) {
        size_t before = ch->sentCount();
        get(path);
        fx->waitForPulls();
        auto sent = ch->sent();
        return {sent.begin() + static_cast<long>(before), sent.end()};
    }
    // The texts of the activity lines posted so far.
    std::vector<std::string> posts() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::read(feedRead_.get(), buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);) {
            auto v = json::parse(l);
            if (v && v->find("text")) out.push_back(v->find("text")->text());
        }
        return out;
    }

    testsupport::TempDir tmp{"qr-files"};
    std::string root = tmp.path();
    std::string recvDir = root + "/recv";
    std::string pullDir = root + "/pull";
    testsupport::LogLines log;
    std::shared_ptr<FileXfer> fx;
    std::shared_ptr<testsupport::FakeChannel> ch;

  private:
    UniqueFd feedRead_;
    statuswin::StatusWinPtr win_;
};

inline const std::string kNoUpload =
    R"x({"t":"err","msg":"写入失败: 没有进行中的接收(begin 被拒或重复 end)"})x";
inline const std::string kPutAck = R"({"t":"put-ack"})";
inline std::string writeFailed(const std::string& why) {
    return R"({"t":"err","msg":"写入失败: )" + why + R"("})";
}
inline std::string shortUpload(int64_t got, int64_t announced) {
    return writeFailed("收到 " + std::to_string(got) + " 字节, 应为 " + std::to_string(announced) +
                       " 字节");
}

// The hidden part files of uploads under way in `dir`.
inline std::vector<std::string> partFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(".qr-upload-", 0) == 0) out.push_back(e.path());
    return out;
}
inline const std::string kOutside = R"({"t":"err","msg":"路径不在允许的拉取目录内"})";
inline const std::string kInvalid = R"({"t":"err","msg":"无效文件"})";

}  // namespace qr::files::testing_support
