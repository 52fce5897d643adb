// One message from the viewer on the "input" channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace qr::input {

// Every member may be absent on the wire; absent or null reads as zero,
// false or "". "display" and "clip" are handled by the input channel; every
// other kind is an input event for the injector.
struct Event {
    std::string T;       // "t"
    double X = 0;        // "x"
    double Y = 0;        // "y"
    int64_t Button = 0;  // "b"
    double Dx = 0;       // "dx"
    double Dy = 0;       // "dy"
    std::string Code;    // "code"
    bool Down = false;   // "down"
    int64_t N = 0;       // "n"
    std::string Text;    // "text"

    // Only "t" is always written.
    static constexpr auto jsonFields() {
        using json::field, json::omitEmpty;
        return std::tuple{field("t", &Event::T),           omitEmpty("x", &Event::X),
                          omitEmpty("y", &Event::Y),       omitEmpty("b", &Event::Button),
                          omitEmpty("dx", &Event::Dx),     omitEmpty("dy", &Event::Dy),
                          omitEmpty("code", &Event::Code), omitEmpty("down", &Event::Down),
                          omitEmpty("n", &Event::N),       omitEmpty("text", &Event::Text)};
    }
};

// Decodes one message: keys match without regard to case (an exact match
// preferred), unknown keys are ignored, a member of the wrong JSON type
// makes the whole message undecodable (nullopt).
std::optional<Event> decodeEvent(std::string_view json);

}  // namespace qr::input
