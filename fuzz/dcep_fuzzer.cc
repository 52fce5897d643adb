// DCEP messages (RFC 8832) as a peer may send them on any stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/impl/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto m = qr::rtc::dcep::parse(bytes);
    if (!m) return 0;
    if (auto* open = std::get_if<qr::rtc::dcep::Open>(&*m)) {
        // An OPEN we accept serialises back to a prefix-equal message.
        std::string again = qr::rtc::dcep::serialize(*open);
        if (bytes.substr(0, again.size()) != again) __builtin_trap();
        auto back = qr::rtc::dcep::parse(again);
        auto* o2 = back ? std::get_if<qr::rtc::dcep::Open>(&*back) : nullptr;
        if (!o2 || o2->label != open->label || o2->protocol != open->protocol) __builtin_trap();
    }
    return 0;
}
