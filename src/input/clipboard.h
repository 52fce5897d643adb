// The system clipboard, as the input channel sets it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qr::input {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Makes `text` the clipboard's content. Blocks until the clipboard holds
    // it or the attempt failed. Callable from any thread.
    virtual Error setText(std::string_view text) = 0;
};

using ClipboardPtr = std::shared_ptr<Clipboard>;

// One clipboard program and its arguments.
struct ClipboardTool {
    std::string program;  // a bare name, looked up in our PATH
    std::vector<std::string> args;
    // The same program's arguments to print the clipboard; empty: the tool
    // holds the text once it has exited.
    std::vector<std::string> readArgs = {};
};

struct ClipboardOptions {
    // The tools' whole environment, "NAME=value" each; nullopt: a copy of ours.
    std::optional<std::vector<std::string>> env;
    // How long one tool may take to read the text and exit; then it is killed.
    std::chrono::milliseconds wait = std::chrono::seconds(5);
    // The tools to try, in order; empty: clipboardTools() of `env`.
    std::vector<ClipboardTool> tools;
};

// "xclip -selection clipboard -i", then "xsel --clipboard --input", then,
// where WAYLAND_DISPLAY is set in `env` (or in ours for nullopt), "wl-copy";
// each reads back with its "-o" / "--output" / wl-paste.
std::vector<ClipboardTool> clipboardTools(const std::optional<std::vector<std::string>>& env);

// The desktop's clipboard through those programs: the text goes to the
// tool's stdin, which is closed after it; its stdout and stderr are on
// /dev/null. A tool that is not installed or exits with a failure hands
// over to the next one. Only the tool's own process is waited for, at most
// `wait`, and killed after that: xclip and wl-copy leave a child behind
// that owns the clipboard (and keeps whatever it inherited open) until
// another program takes the clipboard over, so neither that child nor the
// end of the tool's output is ever waited for. That child takes the
// clipboard only after the tool has exited, so a tool with readArgs is then
// asked for the clipboard until it prints the text (within the same `wait`):
// a paste right after setText() gets the new text, not the one before.
ClipboardPtr makeSystemClipboard(ClipboardOptions options = {});

}  // namespace qr::input
