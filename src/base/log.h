// The one process logger.
//
// Every line goes to standard error, prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and ended with a line feed where the text lacks one.
// Control characters and bytes that are not UTF-8 inside the text are
// written escaped (text::escapeControls), so a call is always one line;
// remote text also goes through text::logSafe at the call site, which cuts it.
// There are no levels; warnings simply begin with "warning: ". Each line is
// written with a single write(2), so lines from different threads never mix.
#pragma once

#include <fmt/core.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace qr::log {

// Writes one line.
void line(std::string_view text);

// Formats with fmt and writes one line.
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

// The prefix for a given time: "YYYY/MM/DD HH:MM:SS " in local time.
std::string prefix(std::time_t t);

// Tests: while a Capture lives, every line (without prefix, with its line
// feed) is also handed to the callback; a quiet one takes the lines instead
// of standard error (a test that makes a flood of them).
class Capture {
  public:
    enum class Echo { ToStderr, Quiet };
    explicit Capture(std::function<void(std::string_view)> sink, Echo echo = Echo::ToStderr);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};

}  // namespace qr::log
