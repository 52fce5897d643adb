// The JSON object of every text message on the "file" channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"
#include "rtc/data_channel.h"

namespace qr::files {

struct FileMsg {
    std::string T;     // the message kind
    std::string Name;  // a file name
    std::string Path;  // a file path on the agent
    int64_t Size = 0;  // bytes
    std::string Msg;   // an error text

    static constexpr auto jsonFields() {
        return std::tuple{json::field("t", &FileMsg::T), json::omitEmpty("name", &FileMsg::Name),
                          json::omitEmpty("path", &FileMsg::Path),
                          json::omitEmpty("size", &FileMsg::Size),
                          json::omitEmpty("msg", &FileMsg::Msg)};
    }
};

// A message from the viewer: exactly one JSON object (keys matched without
// regard to case, unknown keys skipped, a value of the wrong type refuses
// the whole message) whose "t" is exactly three bytes long. Anything else
// gives nullopt, and the channel ignores it.
std::optional<FileMsg> decodeFileMsg(std::string_view text);

// Encodes the five values and sends them as one text message; failures are
// ignored (the channel is closing, or the viewer has gone).
void sendFileMsg(rtc::DataChannel& channel, std::string_view kind, std::string_view name,
                 std::string_view path, int64_t size, std::string_view msg);

}  // namespace qr::files
