#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace qr::log {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)>* sink = nullptr;
bool quiet = false;

void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string prefix(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void line(std::string_view text) {
    // One call, one line: a line break or terminal control inside the text
    // (from whatever source) is written escaped, never raw.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string body = text::escapeControls(text);
    body += '\n';
    std::function<void(std::string_view)> copy;
    bool toStderr = true;
    {
        std::lock_guard lock(sinkMutex);
        if (sink) copy = *sink;
        toStderr = !(sink && quiet);
    }
    if (toStderr) writeAll(STDERR_FILENO, prefix(std::time(nullptr)) + body);
    if (copy) copy(body);
}

void fatal(std::string_view text) {
    line(text);
    std::fflush(stdout);
    // Other threads may still run: leave without static destructors.
    std::_Exit(1);
}

Capture::Capture(std::function<void(std::string_view)> s, Echo echo) {
    std::lock_guard lock(sinkMutex);
    delete sink;
    sink = new std::function<void(std::string_view)>(std::move(s));
    quiet = echo == Echo::Quiet;
}

Capture::~Capture() {
    std::lock_guard lock(sinkMutex);
    delete sink;
    sink = nullptr;
    quiet = false;
}

}  // namespace qr::log
