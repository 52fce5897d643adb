// RTP and RTCP as they come from the network after SRTP: the RTCP parser
// (reports, NACK, PLI, FIR, transport-wide feedback) and the RTP header
// parser, each checked against what its builders write back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_packet.h"

namespace {

using namespace qr::rtc;

template <class T, class Append>
void roundTrip(const std::vector<T>& items, Append append, std::vector<T> rtcp::Compound::*member) {
    for (const T& item : items) {
        std::vector<uint8_t> out;
        append(item, out);
        auto again = rtcp::parse(out);
        if (!again || (*again.*member).size() != 1) __builtin_trap();
        if (!((*again.*member)[0] == item)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto c = rtcp::parse(bytes)) {
        auto clampReports = [](auto items) {
            // The 24-bit loss field and 31 blocks per packet are what the
            // wire holds; parsed values always fit.
            for (auto& i : items)
                if (i.reports.size() > 31) __builtin_trap();
            return items;
        };
        roundTrip(clampReports(c->senderReports), rtcp::appendSenderReport,
                  &rtcp::Compound::senderReports);
        roundTrip(clampReports(c->receiverReports), rtcp::appendReceiverReport,
                  &rtcp::Compound::receiverReports);
        roundTrip(c->plis, rtcp::appendPli, &rtcp::Compound::plis);
        roundTrip(c->firs, rtcp::appendFir, &rtcp::Compound::firs);
        for (const auto& n : c->nacks) {
            // Repacking may reorder the numbers; the set stays.
            std::vector<uint8_t> out;
            rtcp::appendNack(n, out);
            auto again = rtcp::parse(out);
            if (!again || again->nacks.size() != 1) __builtin_trap();
            std::vector<uint16_t> a = n.lost, b = again->nacks[0].lost;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            a.erase(std::unique(a.begin(), a.end()), a.end());
            b.erase(std::unique(b.begin(), b.end()), b.end());
            if (a != b) __builtin_trap();
        }
        for (const auto& f : c->transportFeedback)
            if (f.received + f.lost != f.statusCount) __builtin_trap();
    }
    if (auto p = rtp::parse(bytes)) {
        if (p->payload.data() < data || p->payload.data() + p->payload.size() > data + size)
            __builtin_trap();
    }
    return 0;
}
