#include "consent/admission.h"

#include "base/log.h"
#include "base/text.h"

namespace qr::consent {

std::string promptMessage(const session::Capabilities& caps) {
    std::string m = "有运维人员请求远程协助本机。\n接受后对方可：";
    m += "查看屏幕";
    if (caps.control) m += "、控制键鼠";
    if (caps.clipboard) m += "、访问剪贴板";
    if (caps.shell) m += "、执行诊断命令";
    m += "。\n\n仅在你主动联系了 IT 支持时才点接受。是否允许？";
    return m;
}

Admission::Admission(ConsentMode mode, session::Capabilities caps, std::atomic<bool>& consented,
                     AdmissionHost& host, Asker& asker)
    : mode_(mode), caps_(caps), consented_(consented), host_(host), asker_(asker) {}

Admission::~Admission() { prompts_.waitAll(); }

void Admission::onPeerJoined() {
    if (mode_ == ConsentMode::Prompt && !consented_.load()) {
        host_.postState("asking");
        // No thread to ask on: as a question nobody could answer.
        if (!prompts_.start("qr-consent", [this] { consentTask(); })) decline();
        return;
    }
    log::line("viewer joined — starting WebRTC");
    start("connected");
}

void Admission::start(std::string_view how) {
    if (Error err = host_.startPeer()) log::line("startPeer: " + text::logSafe(err.text()));
    host_.postState(how);
}

void Admission::consentTask() {
    const std::string message = promptMessage(caps_);
    log::line("viewer joined — awaiting consent");
    const bool yes =
        asker_.ask(std::string(kPromptTitle), message,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kPromptTimeout));
    if (yes) {
        consented_.store(true);
        log::line("consent granted — starting WebRTC");
        start("connected");
        return;
    }
    decline();
}

void Admission::decline() {
    log::line("consent denied — declining viewer");
    signal::Msg bye;
    bye.Type = "bye";
    (void)host_.send(bye);
    host_.postState("waiting");
}

}  // namespace qr::consent
