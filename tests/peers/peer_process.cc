#include "peers/peer_process.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace qr::testpeer {
namespace {

constexpr size_t kRecentLines = 12;
constexpr auto kWriteTimeout = std::chrono::seconds(10);

std::string describeStatus(int status) {
    if (status >= 128) return "killed by signal " + std::to_string(status - 128);
    return "exit status " + std::to_string(status);
}

}  // namespace

std::string peersDir() { return QR_PEERS_DIR; }

std::vector<std::string> chromiumPeerCommand(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/node", peersDir() + "/chromium_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> aiortcPeerCommand(std::vector<std::string> args) {
    // Debian's interpreter: a python3 earlier on PATH may lack Debian's aiortc.
    std::vector<std::string> argv{"/usr/bin/python3", peersDir() + "/aiortc_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> turnServerCommand(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", peersDir() + "/turn_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string pattern(size_t size, uint64_t j, Content content) {
    std::string out(size, '\0');
    const uint64_t shift = 17 * (j % 251) + 7;
    for (size_t i = 0; i < size; ++i) {
        auto v = static_cast<unsigned>((31 * (i % 251) + shift) % 251);
        out[i] = static_cast<char>(content == Content::Binary ? v : 'a' + v % 26);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

LinePredicate isType(std::string type) {
    return [type = std::move(type)](const Json& j) {
        return j.is_object() && j.value("type", "") == type;
    };
}

LinePredicate isType(std::string type, std::string label) {
    return [type = std::move(type), label = std::move(label)](const Json& j) {
        return j.is_object() && j.value("type", "") == type && j.contains("label") &&
               j["label"].is_string() && j["label"] == label;
    };
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::start(std::vector<std::string> argv) {
    return start(std::move(argv), Options{});
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::start(std::vector<std::string> argv,
                                                        std::string name) {
    Options options;
    options.name = std::move(name);
    return start(std::move(argv), std::move(options));
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::start(std::vector<std::string> argv,
                                                        Options options) {
    if (argv.empty()) return Error("start peer: empty command line");
    testsupport::Child::Options o;
    o.in = testsupport::Stream::Pipe;
    // Its own process group, so that everything it starts can be killed at once.
    o.ownGroup = true;
    auto child = std::make_unique<testsupport::Child>(argv, o);
    if (!child->started()) return Error("start peer " + argv[0] + ": " + child->startError());
    return std::unique_ptr<PeerProcess>(new PeerProcess(std::move(child), std::move(options)));
}

PeerProcess::PeerProcess(std::unique_ptr<testsupport::Child> child, Options options)
    : child_(std::move(child)), options_(std::move(options)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

PeerProcess::~PeerProcess() {
    closeInput();
    reap(options_.exitGrace, nullptr);
    reader_.request_stop();
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    if (wake_ >= 0) ::close(wake_);
}

void PeerProcess::closeInput() {
    std::lock_guard lock(inputMutex_);
    inputClosed_ = true;
    child_->closeInput();
}

Error PeerProcess::send(const Json& line) {
    return sendRaw(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Error PeerProcess::sendRaw(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(inputMutex_);
    if (inputClosed_) return Error(name() + ": input already closed");
    if (child_->write(text, std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout)))
        return {};
    if (errno == ETIMEDOUT) return Error(name() + ": not reading its input");
    return Error::sys(name() + ": write", errno);
}

void PeerProcess::readLoop(std::stop_token stop) {
    std::string buffer;
    char chunk[65536];
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{child_->fd(testsupport::Output::Out), POLLIN, 0}, {wake_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        ssize_t r = ::read(fds[0].fd, chunk, sizeof chunk);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        buffer.append(chunk, static_cast<size_t>(r));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
            deliver(std::string_view(buffer).substr(start, nl - start));
        buffer.erase(0, start);
    }
    if (!buffer.empty()) deliver(buffer);
    {
        std::lock_guard lock(linesMutex_);
        ended_ = true;
    }
    linesChanged_.notify_all();
}

void PeerProcess::deliver(std::string_view text) {
    if (text.empty()) return;
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        log::printf("{}: output line is not a JSON object: {}", name(), text.substr(0, 200));
        line = Json{{"type", "bad-output"}, {"text", std::string(text)}};
    }
    bool consumed = false;
    if (options_.onLine) {
        try {
            consumed = options_.onLine(line);
        } catch (const std::exception& e) {
            log::printf("{}: line handler threw: {}", name(), e.what());
        }
    }
    {
        std::lock_guard lock(linesMutex_);
        recent_.emplace_back(text.substr(0, 300));
        if (recent_.size() > kRecentLines) recent_.pop_front();
        if (line.value("type", "") == "error" && line.value("fatal", false))
            fatal_ = line.value("error", "fatal error");
        if (!consumed) lines_.push_back(std::move(line));
    }
    linesChanged_.notify_all();
}

std::string PeerProcess::recentLines() {
    std::string out;
    for (auto& l : recent_) out += "\n  " + l;
    return out.empty() ? " (none)" : out;
}

Result<Json> PeerProcess::waitFor(const LinePredicate& match, Clock::duration timeout,
                                  std::string_view what) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(linesMutex_);
    for (;;) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (match(*it)) {
                Json found = std::move(*it);
                lines_.erase(it);
                return found;
            }
        }
        std::string why;
        if (!fatal_.empty())
            why = "fatal error: " + fatal_;
        else if (ended_)
            why = "its output ended";
        else if (Clock::now() >= deadline)
            why = "timed out";
        if (!why.empty()) {
            return Error(fmt::format("{}: {} while waiting for {}; last lines:{}", name(), why,
                                     what, recentLines()));
        }
        linesChanged_.wait_until(lock, deadline);
    }
}

Result<Json> PeerProcess::waitForType(const std::string& type, Clock::duration timeout) {
    return waitFor(isType(type), timeout, "\"" + type + "\"");
}

Result<Json> PeerProcess::waitForType(const std::string& type, const std::string& label,
                                      Clock::duration timeout) {
    return waitFor(isType(type, label), timeout, "\"" + type + "\" on \"" + label + "\"");
}

std::vector<Json> PeerProcess::takeAll() {
    std::lock_guard lock(linesMutex_);
    std::vector<Json> out(std::make_move_iterator(lines_.begin()),
                          std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

std::vector<Json> PeerProcess::take(const LinePredicate& match) {
    std::lock_guard lock(linesMutex_);
    std::vector<Json> out;
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (match(*it)) {
            out.push_back(std::move(*it));
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

Result<int> PeerProcess::finish(Clock::duration timeout) {
    (void)send(Json{{"type", "bye"}});
    closeInput();
    {
        std::lock_guard lock(reapMutex_);
        if (status_ >= 0) return status_;
    }
    bool killed = false;
    int status = reap(timeout, &killed);
    if (killed)
        return Error(fmt::format("{}: did not exit in time ({} after the kill)", name(),
                                 describeStatus(status)));
    return status;
}

int PeerProcess::reap(Clock::duration timeout, bool* killed) {
    std::lock_guard lock(reapMutex_);
    if (status_ >= 0) return status_;
    auto status = child_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!status) {
        log::printf("{}: did not exit in time, killing it", name());
        if (killed) *killed = true;
        // Reaping the leader kills whatever is left of its group too.
        status = child_->kill();
    }
    status_ = *status;
    return status_;
}

}  // namespace qr::testpeer
