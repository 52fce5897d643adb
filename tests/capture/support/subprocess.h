// A child process for tests and benchmarks: started with posix_spawn, its
// stdin and stdout on pipes, killed and reaped by its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qr::testing {

class Subprocess {
  public:
    struct Options {
        bool pipeStdin = false;
        bool pipeStdout = false;
        int extraPipeFd = -1;  // when >= 0, a pipe whose write end is this fd in the child
        bool quietStderr = true;
    };

    Subprocess() = default;
    ~Subprocess();
    Subprocess(Subprocess&& o) noexcept { *this = std::move(o); }
    Subprocess& operator=(Subprocess&& o) noexcept;

    // Starts argv[0] (searched on PATH); false if it could not be started.
    bool start(const std::vector<std::string>& argv, const Options& options);

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Writes all of text to the child's stdin.
    bool write(const std::string& text);
    // Reads one line (without the line feed) from stdout or the extra pipe,
    // waiting at most until the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    std::optional<std::string> readExtraLine(std::chrono::milliseconds timeout);
    void closeStdin();

    // Sends the signal and reaps the child; returns its wait status.
    int kill(int sig);
    // Waits for the child to end by itself, at most until the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    std::optional<std::string> readLineFrom(int fd, std::string& buffered,
                                            std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdinFd_ = -1, stdoutFd_ = -1, extraFd_ = -1;
    std::string outBuf_, extraBuf_;
};

}  // namespace qr::testing
