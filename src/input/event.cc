#include "input/event.h"

namespace qr::input {

std::optional<Event> decodeEvent(std::string_view json) {
    // A data-channel message is exactly one JSON value.
    auto e = json::decode<Event>(json, json::Rest::WhiteSpace);
    if (!e) return std::nullopt;
    return std::move(*e);
}

}  // namespace qr::input
