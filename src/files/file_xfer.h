// The file transfer state: uploads into the receive directory and pulls out
// of the pull directory, one per agent for the life of the process.
//
// Locks: mu_ guards the upload being written (in_, inPath_, inLeft_,
// inName_) and is held for the whole of beginRecv, writeChunk, endRecv and
// reset; sendMu_ is held for the whole of one pull, so pulls run one at a
// time. The two are never held together, so an upload and a pull run side
// by side. Neither is held while the status feed is posted to.
//
// Threads: the upload steps come from the channel's delivery thread (one at
// a time, in order) and reset from the teardown; each pull runs on a thread
// of its own, started by startPull and owned here: the destructor asks the
// running pulls to stop and joins them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
#include "rtc/data_channel.h"

namespace qr::files {

// Uploads and pulls alike; exactly this size is allowed.
inline constexpr int64_t kMaxFileSize = 5368709120;
// A pulled file goes in binary messages of at most this size.
inline constexpr size_t kChunkBytes = 16384;
// A pull hands the channel more only while this much or less is queued.
inline constexpr uint64_t kPullHighWater = 4194304;
// The default receive directory's name under the home directory.
inline constexpr std::string_view kRecvDirName = "QuorvaleRemote-Received";

// Reads as read(2) does (-1 and errno on failure); tests put a failing one in.
using ReadFn = std::function<ssize_t(int fd, void* buf, size_t n)>;

struct XferTuning {
    ReadFn read;  // empty: read(2)
    Resolve resolve = Resolve::Beneath;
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

    // An upload begins: any open one is closed (its bytes stay on disk),
    // then the size and the name are checked, the receive directory made
    // and the file created. A refusal is logged (except for an unusable
    // name) and leaves no upload open.
    void beginRecv(std::string_view name, int64_t size);
    // The next bytes of the open upload; dropped without one, and beyond the
    // announced size. A failed write is logged and abandons the upload.
    void writeChunk(std::string_view bytes);
    // Closes the open upload; fails without one, or when closing fails.
    Error endRecv();
    // Closes the open upload, if any, and forgets it (its bytes stay).
    void reset();

    // One pull, start to end, on the calling thread; holds sendMu_
    // throughout. Every outcome is sent on the channel (see the channel's
    // header); a stop request ends it silently.
    void sendFile(rtc::DataChannel& channel, std::string_view path,
                  const std::stop_token& stop = {});
    // Runs sendFile on a thread of its own and returns at once.
    void startPull(rtc::DataChannelPtr channel, std::string path);
    // Blocks until every pull started so far has ended (tests).
    void waitForPulls() { pulls_.waitAll(); }

  private:
    void closeUploadLocked();
    ssize_t readSome(int fd, void* buf, size_t n);

    const std::string recvDir_;
    const std::string pullDir_;
    const XferTuning tuning_;

    std::mutex mu_;  // guards in_, inPath_, inLeft_, inName_
    UniqueFd in_;
    std::string inPath_;  // for error texts
    int64_t inLeft_ = 0;
    std::string inName_;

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
