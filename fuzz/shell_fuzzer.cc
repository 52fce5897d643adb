// Remote input of the shell channel (a request's JSON and its command text)
// and the command output path: requests either decode or fail cleanly and
// round-trip; the helpers that see the command text and the output bytes
// keep their invariants for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "shell/channel.h"
#include "shell/exec_command.h"
#include "shell/records.h"
#include "shell/runes.h"

namespace shell = qr::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto req = qr::json::decode<shell::ShellReq>(bytes)) {
        auto again = qr::json::decode<shell::ShellReq>(qr::json::encode(*req));
        if (!again || again->ID != req->ID || again->T != req->T ||
            again->Command != req->Command || again->Shell != req->Shell ||
            again->Timeout != req->Timeout || again->Label != req->Label)
            std::abort();
        int d = shell::timeoutSeconds(req->Timeout);
        if (d < 1 || d > 900) std::abort();
    }

    // Command text: any bytes.
    std::string b = shell::brief(bytes);
    if (b.size() > shell::kBriefBytes + 3) std::abort();
    if (!b.empty() && (b.front() == ' ' || b.back() == ' ')) std::abort();
    if (shell::utf16LE(bytes).size() % 2 != 0) std::abort();
    auto launch = shell::execCommand("sh", bytes);
    if (launch.program != "/bin/sh" || launch.args.size() != 2 || launch.args[1] != bytes)
        std::abort();

    // Output bytes: whole characters and a carry of at most three bytes.
    auto [text, rest] = shell::splitWholeRunes(bytes);
    if (rest.size() > 3 || text.size() + rest.size() != bytes.size() || text.data() != bytes.data())
        std::abort();
    // Any chunk becomes an event the console can read.
    shell::ShellEvent ev{1, "out", std::string(text), std::nullopt, ""};
    auto back = qr::json::decode<shell::ShellEvent>(qr::json::encode(ev));
    if (!back || back->T != "out" || back->Code) std::abort();
    return 0;
}
