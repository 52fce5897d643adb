// A minimal H.264 receiver for tests, written from RFC 6184 and RFC 4588
// (not with the code under test): it takes the RTP packets the test
// answerer hands over, unwraps RTX, keeps each media packet once, tells
// which sequence numbers are missing, and rebuilds access units (single NAL
// unit packets, STAP-A and FU-A) between marker bits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_packet.h"

namespace qr::rtc::testing {

class VideoReceiver {
  public:
    using Nal = std::vector<uint8_t>;

    VideoReceiver(uint32_t ssrc, uint32_t rtxSsrc, uint16_t firstSequence)
        : ssrc_(ssrc), rtxSsrc_(rtxSsrc), first_(firstSequence) {}

    // One packet after SRTP.
    void onRtp(std::span<const uint8_t> bytes) {
        auto p = rtp::parse(bytes);
        if (!p) {
            malformed++;
            return;
        }
        std::vector<uint8_t> payload(p->payload.begin(), p->payload.end());
        uint16_t seq = p->header.sequence;
        if (p->header.ssrc == rtxSsrc_) {
            if (payload.size() < 2) {
                malformed++;
                return;
            }
            rtxReceived++;
            seq = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
            payload.erase(payload.begin(), payload.begin() + 2);
        } else if (p->header.ssrc != ssrc_) {
            malformed++;
            return;
        }
        int64_t index = unwrap(seq);
        if (index < 0) return;
        if (!packets_.emplace(index, Stored{p->header.marker, p->header.timestamp, payload})
                 .second) {
            duplicates++;
            return;
        }
        if (index > highest_) highest_ = index;
    }

    void onRtcp(std::span<const uint8_t> bytes) {
        auto c = rtcp::parse(bytes);
        if (!c) return;
        for (const auto& sr : c->senderReports)
            if (sr.ssrc == ssrc_) lastSr = sr;
    }

    // Missing sequence numbers up to the highest seen, or up to `last`
    // (inclusive, an index from 0) when given.
    std::vector<uint16_t> missing(std::optional<int64_t> last = std::nullopt) const {
        std::vector<uint16_t> out;
        int64_t end = last ? *last : highest_;
        for (int64_t i = 0; i <= end; ++i)
            if (!packets_.count(i)) out.push_back(static_cast<uint16_t>(first_ + i));
        return out;
    }

    size_t received() const { return packets_.size(); }

    // Access units between marker bits, in order, as NAL unit lists; stops
    // at the first gap. `timestamps` gets each unit's RTP timestamp.
    std::vector<std::vector<Nal>> accessUnits(std::vector<uint32_t>* timestamps = nullptr) const {
        std::vector<std::vector<Nal>> out;
        std::vector<Nal> current;
        std::optional<std::vector<uint8_t>> fragment;
        int64_t expect = 0;
        for (const auto& [index, s] : packets_) {
            if (index != expect) break;
            ++expect;
            const std::vector<uint8_t>& pl = s.payload;
            if (pl.empty()) return {};
            uint8_t type = pl[0] & 0x1f;
            if (type == 24) {
                size_t at = 1;
                while (at + 2 <= pl.size()) {
                    size_t n = size_t{pl[at]} << 8 | pl[at + 1];
                    at += 2;
                    if (at + n > pl.size()) return {};
                    current.emplace_back(pl.begin() + static_cast<std::ptrdiff_t>(at),
                                         pl.begin() + static_cast<std::ptrdiff_t>(at + n));
                    at += n;
                }
            } else if (type == 28) {
                if (pl.size() < 2) return {};
                bool start = pl[1] & 0x80, end = pl[1] & 0x40;
                if (start) fragment = Nal{static_cast<uint8_t>((pl[0] & 0xe0) | (pl[1] & 0x1f))};
                if (!fragment) return {};
                fragment->insert(fragment->end(), pl.begin() + 2, pl.end());
                if (end) {
                    current.push_back(*fragment);
                    fragment.reset();
                }
            } else {
                current.push_back(pl);
            }
            if (s.marker) {
                out.push_back(std::move(current));
                current.clear();
                if (timestamps) timestamps->push_back(s.timestamp);
            }
        }
        return out;
    }

    uint64_t malformed = 0, duplicates = 0, rtxReceived = 0;
    std::optional<rtcp::SenderReport> lastSr;

  private:
    struct Stored {
        bool marker;
        uint32_t timestamp;
        std::vector<uint8_t> payload;
    };
    // Packets come within a small window of the highest, so the distance
    // from the first sequence number, taken near the highest, unwraps them.
    int64_t unwrap(uint16_t seq) const {
        int64_t base = highest_ < 0 ? 0 : highest_;
        auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - first_ - base));
        return base + delta;
    }

    uint32_t ssrc_, rtxSsrc_;
    uint16_t first_;
    int64_t highest_ = -1;
    std::map<int64_t, Stored> packets_;
};

}  // namespace qr::rtc::testing
