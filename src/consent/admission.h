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
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_set.h"
#include "consent/ask.h"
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

// What an admission acts on: the agent that owns it. Called on the
// signaling loop's thread and on consent tasks.
class AdmissionHost {
  public:
    virtual ~AdmissionHost() = default;
    // Tears down any connection, starts a new one and offers.
    virtual Error startPeer() = 0;
    // Writes one signaling message.
    virtual Error send(const signal::Msg& m) = 0;
    // Posts a state to the status feed ("asking", "connected", "waiting").
    virtual void postState(std::string_view state) = 0;
};

class Admission {
  public:
    // `consented` is the agent's grant, kept for the process and across
    // signaling sessions. `host` and `asker` outlive the admission.
    Admission(ConsentMode mode, session::Capabilities caps, std::atomic<bool>& consented,
              AdmissionHost& host, Asker& asker);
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
    AdmissionHost& host_;
    Asker& asker_;
    TaskSet prompts_;  // last: joined before the rest goes
};

}  // namespace qr::consent
