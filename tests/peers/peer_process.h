// A test peer program (chromium_peer.mjs, aiortc_peer.py, turn_server.py)
// run as a child process, with the JSON line protocol of
// tests/peers/README.md on its stdin and stdout.
//
// Threads: one reader thread per process parses the child's output lines.
// Options::onLine runs on that thread, no lock held; every other member may
// be called from any thread. waitFor() blocks the caller until a matching
// line arrives, the child's output ends, or the timeout passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/child.h"

namespace qr::testpeer {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using LinePredicate = std::function<bool(const Json&)>;

// Absolute path of tests/peers in the source tree.
std::string peersDir();

// Command lines of the peer programs, with extra arguments appended.
std::vector<std::string> chromiumPeerCommand(std::vector<std::string> args = {});
std::vector<std::string> aiortcPeerCommand(std::vector<std::string> args = {});
std::vector<std::string> turnServerCommand(std::vector<std::string> args = {});

enum class Content { Binary, Text };

// The deterministic content of message j of a "send" request:
// byte i is (31*i + 17*j + 7) mod 251; as text, the letter 'a' + that mod 26.
std::string pattern(size_t size, uint64_t j, Content content = Content::Binary);
// Lower-case hex SHA-256, as in the peers' "message" lines.
std::string sha256Hex(std::string_view bytes);

// Predicates for waitFor().
LinePredicate isType(std::string type);
LinePredicate isType(std::string type, std::string label);

class PeerProcess {
  public:
    // Fill the members by name (g++ 12 warns about designated initializers
    // that leave members out).
    struct Options {
        // Used in error texts and in the log lines of this helper.
        std::string name = "peer";
        // Called on the reader thread for every output line before it is
        // queued; returning true consumes the line (it is not queued). Must
        // not call waitFor() of the same process, and must not reach a
        // PeerProcess that another thread may be destroying (the destructor
        // joins this thread).
        std::function<bool(const Json&)> onLine;
        // How long the destructor waits after closing stdin before it kills.
        Clock::duration exitGrace = std::chrono::seconds(5);
    };

    // Starts argv[0] (a path) with argv. The child gets its own process
    // group, stdin and stdout as pipes, and this process's stderr.
    static Result<std::unique_ptr<PeerProcess>> start(std::vector<std::string> argv,
                                                      Options options);
    static Result<std::unique_ptr<PeerProcess>> start(std::vector<std::string> argv);
    static Result<std::unique_ptr<PeerProcess>> start(std::vector<std::string> argv,
                                                      std::string name);

    // Closes the child's stdin (the programs treat that as "bye"), waits up
    // to 5 s, then kills the process group, and reaps the child.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Writes one JSON line. Fails when the child has exited or has not read
    // its input for 10 s.
    Error send(const Json& line);
    // Writes `line` and a line feed as they are (for malformed input).
    Error sendRaw(std::string_view line);

    // The oldest queued line that matches, removed from the queue; lines
    // that do not match stay queued. Fails on timeout, or once the child's
    // output has ended (or it reported a fatal error) with no match queued.
    Result<Json> waitFor(const LinePredicate& match, Clock::duration timeout,
                         std::string_view what = "a matching line");
    Result<Json> waitForType(const std::string& type, Clock::duration timeout);
    Result<Json> waitForType(const std::string& type, const std::string& label,
                             Clock::duration timeout);

    // Removes and returns every queued line.
    std::vector<Json> takeAll();
    // Removes and returns the queued lines that match.
    std::vector<Json> take(const LinePredicate& match);

    // Sends {"type":"bye"}, closes stdin and waits for the exit status
    // (killing the group after the timeout). Returns the exit status, or
    // 128+signal for a child ended by a signal.
    Result<int> finish(Clock::duration timeout = std::chrono::seconds(10));

    pid_t pid() const { return child_->pid(); }
    const std::string& name() const { return options_.name; }

  private:
    PeerProcess(std::unique_ptr<testsupport::Child> child, Options options);
    void readLoop(std::stop_token stop);
    void deliver(std::string_view text);
    void closeInput();
    // Waits up to `timeout` for the child to end, then kills what is left of
    // its group and reaps it; *killed tells whether the timeout passed.
    int reap(Clock::duration timeout, bool* killed);
    std::string recentLines();

    // Its input side is used under inputMutex_, its exit side under
    // reapMutex_, its output fd by the reader thread.
    std::unique_ptr<testsupport::Child> child_;
    Options options_;

    std::mutex inputMutex_;  // guards inputClosed_ and the child's input
    bool inputClosed_ = false;

    int wake_;  // eventfd that ends the reader's poll

    std::mutex linesMutex_;  // guards lines_, recent_, ended_, fatal_
    std::condition_variable linesChanged_;
    std::deque<Json> lines_;
    std::deque<std::string> recent_;  // the last lines seen, for error texts
    bool ended_ = false;
    std::string fatal_;

    std::mutex reapMutex_;  // guards status_ and the child's exit side
    int status_ = -1;       // -1 until reaped

    std::jthread reader_;
};

}  // namespace qr::testpeer
