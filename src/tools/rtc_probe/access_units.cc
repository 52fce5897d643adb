#include "tools/rtc_probe/access_units.h"

namespace qr::rtc::probe {

std::vector<std::span<const uint8_t>> splitAccessUnits(std::span<const uint8_t> stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
            (stream[i + 4] & 0x9f) == 9) {  // forbidden bit clear, type 9
            starts.push_back(i);
            i += 4;
        }
    }
    std::vector<std::span<const uint8_t>> units;
    if (starts.empty()) return units;
    starts[0] = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.push_back(stream.subspan(starts[k], end - starts[k]));
    }
    return units;
}

}  // namespace qr::rtc::probe
