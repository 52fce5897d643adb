// Remote input of the file channel: a text message either decodes to a
// message with a three-byte kind that round-trips, or is refused cleanly;
// the names and paths in it keep the lexical rules' invariants for any
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/file_msg.h"
#include "files/paths.h"
#include "json/record.h"

namespace files = qr::files;

namespace {

void checkName(std::string_view name) {
    std::string base = files::uploadName(name);
    if (base.empty()) return;
    if (base.find('/') != std::string::npos || base == "." || base == "..") std::abort();
    // Stored in the receive directory, never beside or above it.
    if (!files::withinDir("/recv", "/recv/" + base) || files::cleanPath("/recv/" + base) == "/recv")
        std::abort();
}

void checkPath(std::string_view path) {
    std::string clean = files::cleanPath(path);
    if (files::cleanPath(clean) != clean) std::abort();
    if (clean.size() > 1 && clean.back() == '/') std::abort();
    for (std::string_view dir : {"/srv/share", "/"}) {
        if (!files::withinDir(dir, path)) continue;
        if (path.empty() || path.front() != '/') std::abort();  // only absolute paths are within
        std::string rel = files::relativeTo(dir, clean);
        if (rel.empty() || rel.front() == '/' || rel == ".." || rel.rfind("../", 0) == 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto m = files::decodeFileMsg(bytes)) {
        if (m->T.size() != 3) std::abort();
        auto again = files::decodeFileMsg(qr::json::encode(*m));
        if (!again || again->T != m->T || again->Name != m->Name || again->Path != m->Path ||
            again->Size != m->Size || again->Msg != m->Msg)
            std::abort();
        checkName(m->Name);
        checkPath(m->Path);
    }
    checkName(bytes);
    checkPath(bytes);
    return 0;
}
