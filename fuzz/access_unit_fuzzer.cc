// The access unit cutter: however ffmpeg's output is split into reads, the
// units handed out are those of the whole stream cut at once.
//
// Input: one byte n, then n bytes of read lengths (each 0-255), then the
// stream. The stream's bytes are folded so that delimiters are common.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "video/access_unit_cutter.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCap = 48;

// Every pair of successive delimiters, units over the cap left out.
std::vector<Bytes> reference(const Bytes& s) {
    std::vector<Bytes> out;
    auto find = [&](size_t from) -> size_t {
        if (from >= s.size()) return s.size();
        const void* hit = ::memmem(s.data() + from, s.size() - from, qr::video::kAudMarker, 5);
        return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data()) : s.size();
    };
    size_t at = find(0);
    while (at < s.size()) {
        size_t next = find(at + 5);
        if (next == s.size()) break;
        if (next - at <= kCap) out.emplace_back(s.begin() + at, s.begin() + next);
        at = next;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t n = std::min<size_t>(data[0], size - 1);
    std::span<const uint8_t> lengths(data + 1, n);
    Bytes stream;
    for (size_t i = 1 + n; i < size; ++i) {
        // Mostly zeros, ones and nines, so that delimiters and near misses
        // are everywhere.
        uint8_t b = data[i];
        stream.push_back(b < 128 ? 0 : b < 176 ? 1 : b < 224 ? 9 : b);
    }
    qr::video::AccessUnitCutter cutter(kCap);
    std::vector<Bytes> got;
    auto sink = [&](Bytes&& unit) {
        got.push_back(std::move(unit));
        return true;
    };
    size_t at = 0;
    for (uint8_t len : lengths) {
        size_t take = std::min<size_t>(len, stream.size() - at);
        cutter.feed(std::span(stream).subspan(at, take), sink);
        at += take;
    }
    cutter.feed(std::span(stream).subspan(at), sink);
    if (got != reference(stream)) __builtin_trap();
    if (cutter.pending() > kCap + 4) __builtin_trap();
    return 0;
}
