// Writing raw frames into a pipe and reading access units out of one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "video/ffmpeg_reader.h"
#include "video/frame_writer.h"
#include "video/pipe_writer.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeTrack;
using testsupport::LogLines;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read.reset(p[0]);
        write.reset(p[1]);
    }
};

class RecordingSink final : public ByteSink {
  public:
    explicit RecordingSink(int failAt = -1) : failAt_(failAt) {}
    Error write(std::span<const uint8_t> bytes) override {
        if (failAt_ >= 0 && static_cast<int>(writes.size()) == failAt_) {
            writes.emplace_back();
            return Error("write: fake failure");
        }
        writes.emplace_back(bytes.begin(), bytes.end());
        return {};
    }
    std::vector<Bytes> writes;

  private:
    int failAt_;
};

capture::Frame numbered(int64_t w, int64_t h, int64_t stride) {
    capture::Frame f;
    f.bounds = {0, 0, w, h};
    f.stride = stride;
    f.pix.resize(static_cast<size_t>(stride * h));
    for (size_t i = 0; i < f.pix.size(); ++i) f.pix[i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

Bytes rowOf(const capture::Frame& f, int64_t y) {
    return Bytes(f.row(y), f.row(y) + f.width() * 4);
}

TEST(WriteFrame, PackedRowsGoInOneWrite) {
    capture::Frame f = numbered(5, 3, 20);
    RecordingSink sink;
    EXPECT_FALSE(writeFrame(sink, f));
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], Bytes(f.pix.begin(), f.pix.end()));
}

TEST(WriteFrame, PaddedRowsGoOneByOne) {
    capture::Frame f = numbered(5, 3, 28);
    RecordingSink sink;
    EXPECT_FALSE(writeFrame(sink, f));
    ASSERT_EQ(sink.writes.size(), 3u);
    for (int64_t y = 0; y < 3; ++y) EXPECT_EQ(sink.writes[y], rowOf(f, y)) << y;
}

TEST(WriteFrame, StopsAtTheFirstFailedWrite) {
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        capture::Frame f = numbered(4, 3, 20);
        RecordingSink sink(failAt);
        Error err = writeFrame(sink, f);
        EXPECT_EQ(err.text(), "write: fake failure");
        EXPECT_EQ(sink.writes.size(), static_cast<size_t>(failAt + 1));
    }
    RecordingSink packed(0);
    EXPECT_TRUE(writeFrame(packed, numbered(4, 3, 16)));
}

// SIGPIPE at its default disposition would end this process.
TEST(PipeWriter, DeadReaderIsAnErrorNotASignal) {
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL) == SIG_ERR, false);
    Pipe p;
    p.read.reset();
    auto stop = StopSignal::make();
    PipeWriter w(std::move(p.write), stop.get());
    Bytes frame(1 << 20, 0x42);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.write(frame).text(), "write: Broken pipe");
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // The thread's mask is as it was.
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST(PipeWriter, WholeFramesArriveInOrder) {
    Pipe p;
    auto stop = StopSignal::make();
    Bytes sent;
    auto reader = std::async(std::launch::async, [fd = p.read.get()] {
        Bytes got;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return got;
            got.insert(got.end(), buf, buf + n);
        }
    });
    {
        PipeWriter w(std::move(p.write), stop.get());
        for (int i = 0; i < 5; ++i) {
            Bytes frame(3 << 20);
            for (size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<uint8_t>(j * 31 + i);
            ASSERT_FALSE(w.write(frame));
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
    }
    EXPECT_TRUE(reader.get() == sent);
}

TEST(PipeWriter, StopEndsABlockedWrite) {
    Pipe p;  // nobody reads
    auto stop = StopSignal::make();
    PipeWriter w(std::move(p.write), stop.get());
    auto result = std::async(std::launch::async, [&] { return w.write(Bytes(8 << 20, 1)); });
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    stop->raise();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get().text(), "write: stopped");
}

// The reader over a pipe that the test writes into.
class ReaderRun {
  public:
    explicit ReaderRun(FakeTrack& track, std::function<std::optional<Recording>()> open = {})
        : stop_(StopSignal::make()) {
        Pipe p;
        write_ = std::move(p.write);
        ReaderSettings s;
        s.frameGap = 40ms;
        s.openRecording = std::move(open);
        done_ = std::async(std::launch::async, [fd = std::move(p.read), &track, s, this]() mutable {
            ffmpegReader(std::move(fd), track, *stop_, s);
        });
    }
    ~ReaderRun() {
        stop_->raise();
        write_.reset();
    }
    ReaderRun(const ReaderRun&) = delete;
    ReaderRun& operator=(const ReaderRun&) = delete;

    void send(const Bytes& b) {
        ASSERT_EQ(::write(write_.get(), b.data(), b.size()), ssize_t(b.size()));
    }
    // A write into the pipe, with SIGPIPE blocked by the writer.
    Error trySend(const Bytes& b) {
        PipeWriter w(UniqueFd(::dup(write_.get())), nullptr);
        return w.write(b);
    }
    void closeInput() { write_.reset(); }
    void stop() { stop_->raise(); }
    bool endsWithin(std::chrono::milliseconds d) {
        return done_.wait_for(d) == std::future_status::ready;
    }

  private:
    StopPtr stop_;
    UniqueFd write_;
    std::future<void> done_;
};

Bytes au(uint8_t tag, size_t size) {
    Bytes b{0, 0, 0, 1, 9};
    b.resize(size, tag);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FFmpegReader, SamplesAndRecordingUntilTheStreamEnds) {
    TempDir tmp("qr-reader");
    LogLines log;
    FakeTrack track;
    Bytes a = au('a', 100), b = au('b', 200'000), c = au('c', 7), d = au('d', 70'000);
    ReaderRun run(track, [&] { return openRecording({tmp.path(), "42"}); });
    run.send(cat({Bytes{'x', 'y'}, a}));
    run.send(cat({b, c}));
    ASSERT_TRUE(track.waitForSamples(2));
    run.send(cat({d, Bytes{0, 0, 0, 1, 9, 'e'}}));
    run.closeInput();
    ASSERT_TRUE(run.endsWithin(10s));
    auto samples = track.samples();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].data, a);
    EXPECT_TRUE(samples[1].data == b);
    EXPECT_EQ(samples[2].data, c);
    EXPECT_TRUE(samples[3].data == d);
    for (const auto& s : samples) EXPECT_EQ(s.durationNs, 40'000'000);
    auto files = tmp.entries();
    ASSERT_EQ(files.size(), 1u);
    Bytes all = cat({a, b, c, d});
    EXPECT_TRUE(contents(tmp.file(files[0])) == std::string(all.begin(), all.end()));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "recording session to " + tmp.file(files[0]) + "\n");
}

TEST(FFmpegReader, StopEndsAWaitingReadAndClosesTheReadEnd) {
    FakeTrack track;
    ReaderRun run(track);
    run.send(cat({au('a', 10), au('b', 10)}));
    ASSERT_TRUE(track.waitForSamples(1));
    EXPECT_FALSE(run.endsWithin(100ms));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(run.trySend(Bytes(10, 0)).text(), "write: Broken pipe");
}

TEST(FFmpegReader, FailedSampleWriteEndsItAndClosesTheReadEnd) {
    TempDir tmp("qr-reader");
    LogLines log;
    FakeTrack track(1);
    ReaderRun run(track, [&] { return openRecording({tmp.path(), "1"}); });
    Bytes a = au('a', 10), b = au('b', 10);
    run.send(cat({a, b, au('c', 10), au('d', 10)}));
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(track.calls(), 2);
    EXPECT_EQ(run.trySend(Bytes(10, 0)).text(), "write: Broken pipe");
    // The unit whose sample failed went into the recording before the write.
    auto files = tmp.entries();
    ASSERT_EQ(files.size(), 1u);
    Bytes both = cat({a, b});
    EXPECT_EQ(contents(tmp.file(files[0])), std::string(both.begin(), both.end()));
}

// A recording that cannot be written stops with one line; the samples go on.
TEST(FFmpegReader, FailedRecordingWriteStopsOnlyTheRecording) {
    LogLines log;
    FakeTrack track;
    ReaderRun run(track, [] {
        return std::optional<Recording>(
            Recording(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full"));
    });
    run.send(cat({au('a', 10), au('b', 10), au('c', 10), au('d', 10)}));
    run.closeInput();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(track.samples().size(), 3u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"record: write failed, stopping recording: "
                                                    "write /dev/full: No space left on device\n"});
}

TEST(FFmpegReader, NoRecordingWhenNoneOpens) {
    FakeTrack track;
    int opened = 0;
    ReaderRun run(track, [&]() -> std::optional<Recording> {
        ++opened;
        return std::nullopt;
    });
    run.send(cat({au('a', 10), au('b', 10)}));
    run.closeInput();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(track.samples().size(), 1u);
}

}  // namespace
}  // namespace qr::video
