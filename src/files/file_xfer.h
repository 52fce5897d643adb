// The file transfer state: uploads into the receive directory and pulls out
// of the pull directory, one per agent for the life of the process.
//
// Locks: mu_ guards the upload being received (part_, inName_, inSize_,
// inLeft_, inErrno_) and is held for the whole of beginRecv, writeChunk,
// endRecv and reset; sendMu_ is held for the whole of one pull, so pulls
// run one at a time; each PullLane's mutex guards its queue alone. None is
// held together with another, nor while the status feed is posted to or a
// message sent from the handler's thread.
//
// Threads: the upload steps come from the channel's delivery thread (one at
// a time, in order) and reset from the teardown. The pulls of one channel
// run one after another on a worker thread of that channel ("qr-pull"),
// started by queuePull when the first is queued and ending when none is
// left; the workers are owned here: the destructor asks them to stop and
// joins them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_set.h"
#include "base/unique_fd.h"
#include "files/confined_open.h"
#include "files/part_file.h"
#include "rtc/data_channel.h"

namespace qr::files {

// Uploads and pulls alike; exactly this size is allowed.
inline constexpr int64_t kMaxFileSize = 5368709120;
// A pulled file goes in binary messages of at most this size.
inline constexpr size_t kChunkBytes = 16384;
// A pull reads this many messages' worth of the file in one system call.
inline constexpr size_t kPullReadChunks = 16;
// A pull hands the channel more only while this much or less is queued.
inline constexpr uint64_t kPullHighWater = 4194304;
// Pulls of one channel waiting behind the running one; a "get" beyond them
// is refused with kPullQueueFull.
inline constexpr size_t kMaxQueuedPulls = 64;
inline constexpr std::string_view kPullQueueFull = "拉取请求过多, 请稍后再试";
// The default receive directory's name under the home directory.
inline constexpr std::string_view kRecvDirName = "QuorvaleRemote-Received";

// Reads as read(2) does (-1 and errno on failure); tests put a failing one in.
using ReadFn = std::function<ssize_t(int fd, void* buf, size_t n)>;

struct XferTuning {
    ReadFn read;  // empty: read(2)
    Resolve resolve = Resolve::Beneath;
};

// The pull queue of one channel, made by setupFileChannel and kept with the
// channel's handler: holds the channel weakly, so a queue never keeps a
// closed channel alive.
struct PullLane {
    explicit PullLane(std::weak_ptr<rtc::DataChannel> ch) : channel(std::move(ch)) {}
    const std::weak_ptr<rtc::DataChannel> channel;
    std::mutex queueMutex;  // guards queue, refused and working
    std::deque<std::string> queue;
    size_t refused = 0;    // "get"s beyond a full queue, not answered yet
    bool working = false;  // a worker runs for this lane
};

class FileXfer {
  public:
    // Both directories as they are used (see newFileXfer).
    FileXfer(std::string recvDir, std::string pullDir, XferTuning tuning = {});
    ~FileXfer();
    FileXfer(const FileXfer&) = delete;
    FileXfer& operator=(const FileXfer&) = delete;

    const std::string& recvDir() const { return recvDir_; }
    // Absolute and cleaned, unless that failed; empty: pulls are disabled.
    const std::string& pullDir() const { return pullDir_; }

    // An upload begins: any open one is abandoned (its part file removed),
    // then the size and the name are checked (a name holding NUL is as
    // unusable as ".."), the receive directory made and a hidden part file
    // created beside the final name. A refusal is logged (except for an
    // unusable name) and leaves no upload open.
    void beginRecv(std::string_view name, int64_t size);
    // The next bytes of the open upload; dropped without one, and beyond the
    // announced size. A failed write is logged, removes the part file and
    // is what the next endRecv answers.
    void writeChunk(std::string_view bytes);
    // Ends the open upload: when every announced byte came, the part file
    // is synced and renamed to the final name. Fails without an upload
    // ("没有进行中的接收(begin 被拒或重复 end)"), after a failed write (its
    // strerror), with fewer bytes than announced ("收到 %d 字节, 应为 %d
    // 字节") or when syncing or renaming fails (its strerror); every failure
    // leaves no file and any earlier file of that name as it was.
    Error endRecv();
    // Abandons the open upload, if any: its part file is removed.
    void reset();

    // One pull, start to end, on the calling thread; holds sendMu_
    // throughout. Every outcome is sent on the channel (see the channel's
    // header); a stop request ends it silently.
    void sendFile(rtc::DataChannel& channel, std::string_view path,
                  const std::stop_token& stop = {});
    // Queues a pull on the lane's worker, starting one when none runs, and
    // returns at once. A "get" finding the queue full is answered with "err"
    // kPullQueueFull by the worker between two pulls (never inside a file
    // being sent); one finding no thread to be had, at once.
    void queuePull(const std::shared_ptr<PullLane>& lane, std::string path);
    // Blocks until every pull queued so far has ended (tests).
    void waitForPulls() { pulls_.waitAll(); }

  private:
    void abandonUploadLocked();
    void drain(const std::shared_ptr<PullLane>& lane, const std::stop_token& stop);
    ssize_t readSome(int fd, void* buf, size_t n);
    // Fills the buffers in order, as readv(2) does (a short read leaves the
    // rest untouched); with tuning_.read, one read per buffer until one
    // comes short.
    ssize_t readBlock(int fd, const iovec* iov, int count);

    const std::string recvDir_;
    const std::string pullDir_;
    const XferTuning tuning_;

    std::mutex mu_;  // guards part_, inName_, inSize_, inLeft_, inErrno_
    PartFile part_;
    std::string inName_;
    int64_t inSize_ = 0;
    int64_t inLeft_ = 0;
    int inErrno_ = 0;  // the failed write of this upload, for its "end"

    std::mutex sendMu_;  // held for the whole of one pull

    TaskSet pulls_;  // last: its threads use everything above
};

// The state as start-up makes it from the recv-dir and pull-dir options.
// An empty receive directory becomes $HOME/QuorvaleRemote-Received, or the
// name alone (the working directory's) without a home. A non-empty pull
// directory is made absolute and cleaned, or used unchanged if that fails.
// Nothing is created or looked at here.
std::shared_ptr<FileXfer> newFileXfer(std::string_view recvDir, std::string_view pullDir,
                                      XferTuning tuning = {});

}  // namespace qr::files
