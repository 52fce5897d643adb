#include "files/file_msg.h"

namespace qr::files {

std::optional<FileMsg> decodeFileMsg(std::string_view text) {
    auto m = json::decode<FileMsg>(text);
    if (!m || m->T.size() != 3) return std::nullopt;
    return std::move(*m);
}

void sendFileMsg(rtc::DataChannel& channel, std::string_view kind, std::string_view name,
                 std::string_view path, int64_t size, std::string_view msg) {
    FileMsg m{std::string(kind), std::string(name), std::string(path), size, std::string(msg)};
    (void)channel.sendText(json::encode(m));
}

}  // namespace qr::files
