#include "rtc/impl/udp_batch.h"

namespace qr::rtc {

std::vector<UdpMessage> planUdpMessages(const Records& r, Gso gso) {
    std::vector<UdpMessage> out;
    size_t start = 0;
    for (size_t i = 0; i < r.ends.size();) {
        UdpMessage m{i, 1, start, r.ends[i] - start, 0};
        const size_t size = m.bytes;
        if (gso == Gso::On && size > 0 && size <= UINT16_MAX) {
            for (size_t j = i + 1; j < r.ends.size() && m.count < kMaxGsoSegments; ++j) {
                size_t n = r.ends[j] - r.ends[j - 1];
                if (n > size || n == 0 || m.bytes + n > kMaxGsoBytes) break;
                m.bytes += n;
                m.count++;
                if (n < size) break;  // a shorter one ends the run
            }
            if (m.count > 1) m.segment = static_cast<uint16_t>(size);
        }
        out.push_back(m);
        start += m.bytes;
        i += m.count;
    }
    return out;
}

}  // namespace qr::rtc
