// Session recording: the H.264 stream of one pipeline run, byte for byte as
// it is sent, in a file of its own.
//
// A Recording is owned by the one thread that writes it and is closed when
// it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qr::video {

// Where recordings go: `dir` empty means no recording.
struct RecordingConfig {
    std::string dir;
    std::string session;  // the access code or the device ID
};

class Recording {
  public:
    Recording(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    bool isOpen() const { return static_cast<bool>(fd_); }
    const std::string& path() const { return path_; }

    // Appends one access unit in a single write (repeated only for what a
    // short write left). On failure logs "record: write failed, stopping
    // recording: %v" and closes the file: later calls do nothing.
    void append(std::span<const uint8_t> accessUnit);

    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    std::string path_;
};

// "session-<session>-YYYYMMDD-HHMMSS.nnnnnnnnn.h264" for a local time.
std::string recordingName(const std::string& session, std::chrono::system_clock::time_point at);

// Opens the recording of one pipeline run: nullopt (nothing logged) when
// `dir` is empty. Creates `dir` and its parents with mode 0755 ("record:
// mkdir: %v" on failure) and the file exclusively, write-only, mode 0600
// ("record: create: %v"), both before the umask; on success logs
// "recording session to <path>". A failure gives nullopt: the run goes on
// unrecorded.
std::optional<Recording> openRecording(
    const RecordingConfig& config,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qr::video
