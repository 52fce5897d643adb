// Admission of a viewer: at once, or after the local user said yes.
//
// Threads: onPeerJoined() runs on the signaling loop's thread. In mode
// Prompt before any yes it opens the question on a consent task of its own
// and returns at once; several may be open at once, each acting on its own
// answer. Consent tasks are not tied to a signaling session or a viewer:
// they run until the question is answered and its follow-up is done, and
// the Admission joins them when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_set.h"
#include "session/settings.h"
#include "signal/msg.h"

namespace qr::consent {

// Prompt: the local user is asked until one yes has been given. Allow:
// every viewer is admitted at once.
enum class ConsentMode { Prompt, Allow };

// "prompt" is Prompt; every other resolved mode admits without a question.
constexpr ConsentMode consentModeFromName(std::string_view name) {
    return name == "prompt" ? ConsentMode::Prompt : ConsentMode::Allow;
}

inline constexpr std::string_view kPromptTitle = "远程协助请求";
inline constexpr std::chrono::seconds kPromptTimeout{60};

// The question's text for the granted capabilities (file transfer is never
// listed).
std::string promptMessage(const session::Capabilities& caps);

// Asks the local user; true for an explicit yes.
using AskFn = std::function<bool(const std::string& title, const std::string& message,
                                 std::chrono::milliseconds timeout)>;

struct AdmissionDeps {
    // Tears down any connection, starts a new one and offers.
    std::function<Error()> startPeer;
    // Writes one signaling message.
    std::function<Error(const signal::Msg&)> send;
    // Posts a state to the status feed ("asking", "connected", "waiting").
    std::function<void(std::string_view)> postState;
    // consent::Ask in the agent.
    AskFn ask;
};

class Admission {
  public:
    // `consented` is the agent's grant, kept for the process and across
    // signaling sessions.
    Admission(ConsentMode mode, session::Capabilities caps, std::atomic<bool>& consented,
              AdmissionDeps deps);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // A viewer asks to connect.
    void onPeerJoined();

    // Blocks until every consent task started so far has ended (tests).
    void waitForPrompts() { prompts_.waitAll(); }

  private:
    void consentTask();
    void decline();
    void start(std::string_view how);

    const ConsentMode mode_;
    const session::Capabilities caps_;
    std::atomic<bool>& consented_;
    const AdmissionDeps deps_;
    TaskSet prompts_;  // last: joined before the rest goes
};

}  // namespace qr::consent
