#include "rtc/impl/rtcp.h"

#include <algorithm>

#include "rtc/impl/big_endian.h"

namespace qr::rtc::rtcp {
namespace {

using big_endian::append16;
using big_endian::append32;
using big_endian::read16;
using big_endian::read24;
using big_endian::read32;

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kNackFmt = 1;
constexpr uint8_t kTwccFmt = 15;
constexpr uint8_t kPliFmt = 1;
constexpr uint8_t kFirFmt = 4;
constexpr size_t kReportBlockSize = 24;
constexpr int64_t kNtpUnixOffsetSeconds = 2208988800LL;  // 1900 to 1970

int32_t signed24(uint32_t v) {
    return (v & 0x800000) ? static_cast<int32_t>(v | 0xff000000u) : static_cast<int32_t>(v);
}

// Starts a packet; finish() writes its length once the body is in.
size_t begin(std::vector<uint8_t>& out, uint8_t countOrFmt, uint8_t type) {
    size_t at = out.size();
    out.push_back(static_cast<uint8_t>(kVersion2 | (countOrFmt & 0x1f)));
    out.push_back(type);
    append16(out, 0);
    return at;
}

void finish(std::vector<uint8_t>& out, size_t at) {
    while ((out.size() - at) % 4) out.push_back(0);
    size_t words = (out.size() - at) / 4 - 1;
    out[at + 2] = static_cast<uint8_t>(words >> 8);
    out[at + 3] = static_cast<uint8_t>(words & 0xff);
}

void putBlock(const ReportBlock& r, std::vector<uint8_t>& out) {
    append32(out, r.ssrc);
    int32_t lost = std::clamp<int32_t>(r.cumulativeLost, -0x800000, 0x7fffff);
    append32(out, static_cast<uint32_t>(r.fractionLost) << 24 |
                      (static_cast<uint32_t>(lost) & 0xffffff));
    append32(out, r.highestSequence);
    append32(out, r.jitter);
    append32(out, r.lastSr);
    append32(out, r.delaySinceLastSr);
}

ReportBlock readBlock(std::span<const uint8_t> b, size_t at) {
    ReportBlock r;
    r.ssrc = read32(b, at);
    r.fractionLost = b[at + 4];
    r.cumulativeLost = signed24(read24(b, at + 5));
    r.highestSequence = read32(b, at + 8);
    r.jitter = read32(b, at + 12);
    r.lastSr = read32(b, at + 16);
    r.delaySinceLastSr = read32(b, at + 20);
    return r;
}

// `body` is what follows the 4-byte common header.
void parseReports(std::span<const uint8_t> body, size_t at, uint8_t count,
                  std::vector<ReportBlock>& out) {
    for (uint8_t i = 0; i < count && at + kReportBlockSize <= body.size(); ++i) {
        out.push_back(readBlock(body, at));
        at += kReportBlockSize;
    }
}

constexpr int64_t kDeltaUs = 250;
constexpr int64_t kReferenceUs = 64'000;

std::optional<TransportFeedback> parseTwcc(std::span<const uint8_t> body) {
    if (body.size() < 16) return std::nullopt;
    TransportFeedback f;
    f.senderSsrc = read32(body, 0);
    f.mediaSsrc = read32(body, 4);
    f.baseSequence = read16(body, 8);
    f.statusCount = read16(body, 10);
    f.referenceTime = signed24(read24(body, 12));
    f.feedbackCount = body[15];
    size_t at = 16;
    std::vector<uint8_t> symbols;
    symbols.reserve(f.statusCount);
    while (symbols.size() < f.statusCount) {
        if (at + 2 > body.size()) return std::nullopt;
        uint16_t chunk = read16(body, at);
        at += 2;
        auto count = [&](unsigned symbol, uint32_t n) {
            n = std::min<uint32_t>(n, static_cast<uint32_t>(f.statusCount - symbols.size()));
            if (symbol == 0)
                f.lost += n;
            else
                f.received += n;
            symbols.insert(symbols.end(), n, static_cast<uint8_t>(symbol));
        };
        if ((chunk & 0x8000) == 0) {
            count((chunk >> 13) & 3, chunk & 0x1fff);
        } else if ((chunk & 0x4000) == 0) {
            for (int i = 13; i >= 0 && symbols.size() < f.statusCount; --i)
                count((chunk >> i) & 1, 1);
        } else {
            for (int i = 12; i >= 0 && symbols.size() < f.statusCount; i -= 2)
                count((chunk >> i) & 3, 1);
        }
        if ((chunk & 0x8000) == 0 && (chunk & 0x1fff) == 0) return std::nullopt;
    }
    // Then one receive delta per received packet: one byte for a small
    // one, two (signed) for a large or negative one, in 250 us units.
    int64_t arrival = int64_t{f.referenceTime} * kReferenceUs;
    f.packets.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        TransportFeedback::Packet p;
        p.sequence = static_cast<uint16_t>(f.baseSequence + i);
        p.received = symbols[i] != 0;
        if (symbols[i] == 1 || symbols[i] == 2) {
            size_t width = symbols[i];
            if (at + width > body.size()) {
                f.packets.clear();
                return f;
            }
            int64_t delta = width == 1 ? body[at] : static_cast<int16_t>(read16(body, at));
            at += width;
            arrival += delta * kDeltaUs;
        }
        p.arrivalUs = arrival;
        f.packets.push_back(p);
    }
    return f;
}

void parseOne(uint8_t type, uint8_t countOrFmt, std::span<const uint8_t> body, Compound& c) {
    switch (type) {
        case kSr: {
            if (body.size() < 24) return;
            SenderReport sr;
            sr.ssrc = read32(body, 0);
            sr.ntp = static_cast<uint64_t>(read32(body, 4)) << 32 | read32(body, 8);
            sr.rtpTimestamp = read32(body, 12);
            sr.packetCount = read32(body, 16);
            sr.octetCount = read32(body, 20);
            parseReports(body, 24, countOrFmt, sr.reports);
            c.senderReports.push_back(std::move(sr));
            return;
        }
        case kRr: {
            if (body.size() < 4) return;
            ReceiverReport rr;
            rr.ssrc = read32(body, 0);
            parseReports(body, 4, countOrFmt, rr.reports);
            c.receiverReports.push_back(std::move(rr));
            return;
        }
        case kRtpfb: {
            if (body.size() < 8) return;
            if (countOrFmt == kNackFmt) {
                Nack n;
                n.senderSsrc = read32(body, 0);
                n.mediaSsrc = read32(body, 4);
                for (size_t at = 8; at + 4 <= body.size(); at += 4) {
                    uint16_t pid = read16(body, at);
                    uint16_t blp = read16(body, at + 2);
                    n.lost.push_back(pid);
                    for (int bit = 0; bit < 16; ++bit)
                        if (blp & (1u << bit))
                            n.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
                }
                c.nacks.push_back(std::move(n));
            } else if (countOrFmt == kTwccFmt) {
                if (auto f = parseTwcc(body)) c.transportFeedback.push_back(*f);
            }
            return;
        }
        case kPsfb: {
            if (body.size() < 8) return;
            if (countOrFmt == kPliFmt) {
                c.plis.push_back({read32(body, 0), read32(body, 4)});
            } else if (countOrFmt == kFirFmt) {
                Fir f;
                f.senderSsrc = read32(body, 0);
                for (size_t at = 8; at + 8 <= body.size(); at += 8)
                    f.entries.push_back({read32(body, at), body[at + 4]});
                c.firs.push_back(std::move(f));
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace

bool isRtcp(std::span<const uint8_t> b) { return b.size() >= 2 && b[1] >= 192 && b[1] <= 223; }

std::optional<Compound> parse(std::span<const uint8_t> b) {
    Compound c;
    size_t at = 0;
    if (b.empty()) return std::nullopt;
    while (at < b.size()) {
        if (b.size() - at < 4 || (b[at] & 0xc0) != kVersion2) return std::nullopt;
        size_t length = 4 * (size_t{read16(b, at + 2)} + 1);
        if (length > b.size() - at) return std::nullopt;
        std::span<const uint8_t> packet = b.subspan(at, length);
        size_t end = length;
        if (packet[0] & kPaddingBit) {
            size_t padding = packet.back();
            if (padding == 0 || padding > length - 4) return std::nullopt;
            end -= padding;
        }
        parseOne(packet[1], packet[0] & 0x1f, packet.subspan(4, end - 4), c);
        at += length;
    }
    return c;
}

void appendSenderReport(const SenderReport& sr, std::vector<uint8_t>& out) {
    size_t n = std::min<size_t>(sr.reports.size(), 31);
    size_t at = begin(out, static_cast<uint8_t>(n), kSr);
    append32(out, sr.ssrc);
    append32(out, static_cast<uint32_t>(sr.ntp >> 32));
    append32(out, static_cast<uint32_t>(sr.ntp & 0xffffffff));
    append32(out, sr.rtpTimestamp);
    append32(out, sr.packetCount);
    append32(out, sr.octetCount);
    for (size_t i = 0; i < n; ++i) putBlock(sr.reports[i], out);
    finish(out, at);
}

void appendReceiverReport(const ReceiverReport& rr, std::vector<uint8_t>& out) {
    size_t n = std::min<size_t>(rr.reports.size(), 31);
    size_t at = begin(out, static_cast<uint8_t>(n), kRr);
    append32(out, rr.ssrc);
    for (size_t i = 0; i < n; ++i) putBlock(rr.reports[i], out);
    finish(out, at);
}

void appendSdesCname(uint32_t ssrc, const std::string& cname, std::vector<uint8_t>& out) {
    size_t at = begin(out, 1, kSdes);
    append32(out, ssrc);
    size_t len = std::min<size_t>(cname.size(), 255);
    out.push_back(1);  // CNAME
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
    // The item list ends with a null octet, then padding to 32 bits.
    out.push_back(0);
    finish(out, at);
}

void appendNack(const Nack& nack, std::vector<uint8_t>& out) {
    size_t at = begin(out, kNackFmt, kRtpfb);
    append32(out, nack.senderSsrc);
    append32(out, nack.mediaSsrc);
    std::vector<uint16_t> seqs = nack.lost;
    size_t i = 0;
    while (i < seqs.size()) {
        uint16_t pid = seqs[i];
        uint16_t blp = 0;
        size_t j = i + 1;
        while (j < seqs.size()) {
            auto diff = static_cast<uint16_t>(seqs[j] - pid);
            if (diff == 0 || diff > 16) break;
            blp = static_cast<uint16_t>(blp | (1u << (diff - 1)));
            ++j;
        }
        append16(out, pid);
        append16(out, blp);
        i = j;
    }
    finish(out, at);
}

void appendPli(const Pli& pli, std::vector<uint8_t>& out) {
    size_t at = begin(out, kPliFmt, kPsfb);
    append32(out, pli.senderSsrc);
    append32(out, pli.mediaSsrc);
    finish(out, at);
}

void appendFir(const Fir& fir, std::vector<uint8_t>& out) {
    size_t at = begin(out, kFirFmt, kPsfb);
    append32(out, fir.senderSsrc);
    append32(out, 0);  // the media source SSRC is unused in FIR (RFC 5104 4.3.1.2)
    for (const auto& e : fir.entries) {
        append32(out, e.ssrc);
        out.push_back(e.sequence);
        out.insert(out.end(), {0, 0, 0});
    }
    finish(out, at);
}

void appendTransportFeedback(const TransportFeedback& f, std::vector<uint8_t>& out) {
    size_t at = begin(out, kTwccFmt, kRtpfb);
    append32(out, f.senderSsrc);
    append32(out, f.mediaSsrc);
    const size_t n = std::min<size_t>(f.packets.size(), 0xffff);
    append16(out, f.baseSequence);
    append16(out, static_cast<uint16_t>(n));
    int64_t reference = 0;
    for (size_t i = 0; i < n; ++i)
        if (f.packets[i].received) {
            reference = f.packets[i].arrivalUs / kReferenceUs;
            break;
        }
    uint32_t ref24 = static_cast<uint32_t>(reference) & 0xffffff;
    out.push_back(static_cast<uint8_t>(ref24 >> 16));
    out.push_back(static_cast<uint8_t>(ref24 >> 8));
    out.push_back(static_cast<uint8_t>(ref24));
    out.push_back(f.feedbackCount);
    // Deltas in 250 us units from the rounded arrival times, so that
    // rounding does not add up.
    std::vector<int64_t> deltas;
    std::vector<uint8_t> symbols;
    int64_t last = reference * (kReferenceUs / kDeltaUs);
    for (size_t i = 0; i < n; ++i) {
        if (!f.packets[i].received) {
            symbols.push_back(0);
            continue;
        }
        int64_t ticks = (f.packets[i].arrivalUs + kDeltaUs / 2) / kDeltaUs;
        int64_t d = std::clamp<int64_t>(ticks - last, -32768, 32767);
        last += d;
        deltas.push_back(d);
        symbols.push_back(d >= 0 && d <= 255 ? 1 : 2);
    }
    // Two-bit status vector chunks of seven symbols each.
    for (size_t i = 0; i < symbols.size(); i += 7) {
        uint16_t chunk = 0xC000;
        for (size_t k = 0; k < 7 && i + k < symbols.size(); ++k)
            chunk = static_cast<uint16_t>(chunk | symbols[i + k] << (12 - 2 * k));
        append16(out, chunk);
    }
    for (int64_t d : deltas) {
        if (d >= 0 && d <= 255)
            out.push_back(static_cast<uint8_t>(d));
        else
            append16(out, static_cast<uint16_t>(static_cast<int16_t>(d)));
    }
    finish(out, at);
}

uint64_t ntpFromUnixNs(int64_t unixNs) {
    int64_t seconds = unixNs / 1000000000 + kNtpUnixOffsetSeconds;
    int64_t ns = unixNs % 1000000000;
    uint64_t fraction = (static_cast<uint64_t>(ns) << 32) / 1000000000u;
    return static_cast<uint64_t>(seconds) << 32 | fraction;
}

}  // namespace qr::rtc::rtcp
