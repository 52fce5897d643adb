// The consent prompt: a yes/no question to the local user on the desktop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qr::consent {

// How the question is shown; the defaults are what the agent uses.
struct AskOptions {
    // The dialog program, called as zenity is (a bare name is looked up in
    // our PATH).
    std::string program = "zenity";
    // Its whole environment, "NAME=value" each; nullopt: a copy of ours.
    std::optional<std::vector<std::string>> env;
};

// How long the dialog program may run past the time-out before it is killed.
inline constexpr std::chrono::seconds kAskGrace{5};

// The dialog program's arguments for a question: the title and the message
// as arguments of their own, the time-out rounded up to whole seconds, and
// "no" as the default button, so that a stray Enter never says yes.
std::vector<std::string> askArgs(const std::string& title, const std::string& message,
                                 std::chrono::milliseconds timeout);

// Shows the question and blocks until it is answered, its time-out passes
// or it is dismissed, at most timeout + kAskGrace; after that the dialog is
// killed. True only for an explicit yes; a no, Escape, the time-out, no
// display, a dialog program that cannot be started or one that had to be
// killed all give false. A time-out of zero or less shows nothing. Logs
// nothing; callable from any thread, several at once.
bool Ask(const std::string& title, const std::string& message, std::chrono::milliseconds timeout,
         const AskOptions& options = {});

// Asks the local user; called on consent tasks, several at once.
class Asker {
  public:
    virtual ~Asker() = default;
    // Blocks until answered; true for an explicit yes.
    virtual bool ask(const std::string& title, const std::string& message,
                     std::chrono::milliseconds timeout) = 0;
};

// Asks on our desktop with Ask() and the default options.
class DesktopAsker final : public Asker {
  public:
    bool ask(const std::string& title, const std::string& message,
             std::chrono::milliseconds timeout) override {
        return Ask(title, message, timeout);
    }
};

}  // namespace qr::consent
