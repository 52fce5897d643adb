// H.264 RTP packetization and the RTP fixed header. Every packet is read back
// with a receiver written here from RFC 6184 and RFC 3550, not with the code
// under test.
#include "rtc/impl/h264_packetizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/impl/rtp_packet.h"

namespace qr::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// NAL unit headers as an encoder writes them (F, NRI, type).
constexpr uint8_t kSlice = 0x41;
constexpr uint8_t kIdr = 0x65;
constexpr uint8_t kSei = 0x06;
constexpr uint8_t kSps = 0x67;
constexpr uint8_t kPps = 0x68;
constexpr uint8_t kAud = 0x09;

// A NAL unit of `size` bytes behind `header`. Its body holds zero bytes in
// emulation-prevented runs (00 00 03), as real slices do, so that only real
// start codes can split it; it ends in a non-zero byte, as every unit does.
Bytes makeNal(uint8_t header, size_t size) {
    Bytes nal{header};
    for (size_t k = 1; k < size; ++k) {
        size_t phase = k % 41;
        uint8_t b = static_cast<uint8_t>(1 + (k * 7 + header) % 250);
        if (phase == 7 || phase == 8) b = 0;
        if (phase == 9) b = 3;
        nal.push_back(b);
    }
    if (size > 1) nal.back() = 0x80;
    return nal;
}

Bytes aud() { return {kAud, 0xf0}; }

struct Unit {
    int startCode;  // 3 or 4 bytes
    Bytes nal;
    size_t trailingZeros = 0;
};

Bytes annexB(const std::vector<Unit>& units, size_t leadingZeros) {
    Bytes out(leadingZeros, 0);
    for (const Unit& u : units) {
        if (u.startCode == 4) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.nal.begin(), u.nal.end());
        out.insert(out.end(), u.trailingZeros, 0);
    }
    return out;
}

// What a receiver must get back: delimiters are not sent, nor the types that
// H.264 leaves unspecified (0, 24..31).
std::vector<Bytes> sentNals(const std::vector<Unit>& units) {
    std::vector<Bytes> out;
    for (const Unit& u : units) {
        uint8_t type = u.nal[0] & 0x1f;
        if (type != 9 && type != 0 && type < 24) out.push_back(u.nal);
    }
    return out;
}

struct Wire {
    bool marker;
    uint8_t payloadType;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    Bytes payload;
};

// The fixed header as RFC 3550 5.1 lays it out; nothing else may precede the
// payload since we write no CSRCs, extension or padding.
Wire readWire(const Bytes& b) {
    EXPECT_GE(b.size(), 13u);
    if (b.size() < 13) return {};
    EXPECT_EQ(b[0], 0x80) << "V=2, no padding, extension or CSRCs";
    auto be32 = [&](size_t at) {
        return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
               b[at + 3];
    };
    return Wire{(b[1] & 0x80) != 0,
                static_cast<uint8_t>(b[1] & 0x7f),
                static_cast<uint16_t>(b[2] << 8 | b[3]),
                be32(4),
                be32(8),
                Bytes(b.begin() + 12, b.end())};
}

// Reassembles NAL units as a packetization-mode 1 receiver does, failing the
// test on anything such a receiver would reject. `shape` gets one letter per
// packet: S single unit, A STAP-A, F FU-A.
std::vector<Bytes> depacketize(const std::vector<Bytes>& payloads, std::string& shape) {
    std::vector<Bytes> nals;
    std::optional<Bytes> fragmented;
    for (const Bytes& p : payloads) {
        if (p.empty()) {
            ADD_FAILURE() << "empty payload";
            continue;
        }
        const uint8_t type = p[0] & 0x1f;
        if (type == 28) {
            shape += 'F';
            if (p.size() < 3) {
                ADD_FAILURE() << "FU-A without a fragment";
                continue;
            }
            const bool start = (p[1] & 0x80) != 0;
            const bool end = (p[1] & 0x40) != 0;
            EXPECT_EQ(p[1] & 0x20, 0) << "reserved FU header bit";
            EXPECT_FALSE(start && end) << "a unit that fits is not fragmented";
            const uint8_t header = static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
            if (start) {
                EXPECT_FALSE(fragmented) << "start of a unit inside another";
                fragmented = Bytes{header};
            } else if (!fragmented) {
                ADD_FAILURE() << "fragment without a start";
                continue;
            } else {
                EXPECT_EQ(header, fragmented->front()) << "F, NRI and type must not change";
            }
            fragmented->insert(fragmented->end(), p.begin() + 2, p.end());
            if (end) {
                nals.push_back(std::move(*fragmented));
                fragmented.reset();
            }
            continue;
        }
        EXPECT_FALSE(fragmented) << "packet inside a fragmented unit";
        if (type == 24) {
            shape += 'A';
            uint8_t forbidden = 0;
            uint8_t nri = 0;
            size_t at = 1;
            size_t count = 0;
            while (at < p.size()) {
                if (at + 2 > p.size()) {
                    ADD_FAILURE() << "STAP-A size cut short";
                    break;
                }
                size_t n = size_t{p[at]} << 8 | p[at + 1];
                at += 2;
                if (n == 0 || at + n > p.size()) {
                    ADD_FAILURE() << "STAP-A unit of " << n << " bytes at " << at;
                    break;
                }
                nals.emplace_back(p.begin() + static_cast<ptrdiff_t>(at),
                                  p.begin() + static_cast<ptrdiff_t>(at + n));
                forbidden |= p[at] & 0x80;
                nri = std::max<uint8_t>(nri, p[at] & 0x60);
                at += n;
                ++count;
            }
            EXPECT_GE(count, 2u) << "a STAP-A of one unit wastes three bytes";
            EXPECT_EQ(p[0] & 0x80, forbidden) << "STAP-A F is the OR of its units'";
            EXPECT_EQ(p[0] & 0x60, nri) << "STAP-A NRI is the highest of its units'";
        } else if (type >= 1 && type <= 23) {
            shape += 'S';
            nals.push_back(p);
        } else {
            ADD_FAILURE() << "payload type " << int{type} << " in packetization-mode 1";
        }
    }
    EXPECT_FALSE(fragmented) << "fragmented unit without an end";
    return nals;
}

constexpr uint8_t kPayloadType = 102;
constexpr uint32_t kSsrc = 0x5eed1234;

// Checks one access unit's packets on the wire and returns what a receiver
// reassembles from them.
std::vector<Bytes> receiveAccessUnit(const std::vector<rtp::Packet>& packets,
                                     uint16_t firstSequence, uint32_t timestamp, size_t budget,
                                     std::string& shape) {
    std::vector<Bytes> payloads;
    for (size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        Wire w = readWire(rtp::serialize(packets[k].header, packets[k].payload));
        EXPECT_EQ(w.payloadType, kPayloadType);
        EXPECT_EQ(w.ssrc, kSsrc);
        EXPECT_EQ(w.timestamp, timestamp);
        EXPECT_EQ(w.sequence, static_cast<uint16_t>(firstSequence + k));
        EXPECT_EQ(w.marker, k + 1 == packets.size()) << "marker only on the last packet";
        EXPECT_LE(w.payload.size(), budget);
        payloads.push_back(std::move(w.payload));
    }
    return depacketize(payloads, shape);
}

struct AccessUnitCase {
    const char* name;
    size_t budget;
    std::vector<Unit> units;
    std::string shape;
    size_t leadingZeros = 0;
};

TEST(H264Packetizer, AccessUnitsSurviveTheTrip) {
    const AccessUnitCase cases[] = {
        {"one small slice", 1200, {{4, makeNal(kSlice, 100)}}, "S"},
        {"a unit exactly at the budget", 1200, {{4, makeNal(kIdr, 1200)}}, "S"},
        // 1200 bytes after the NAL header, 1198 per fragment.
        {"one byte over the budget", 1200, {{4, makeNal(kIdr, 1201)}}, "FF"},
        {"a large IDR", 1200, {{4, makeNal(kIdr, 30000)}}, std::string(26, 'F')},
        {"a damaged unit keeps its F bit", 1200, {{4, makeNal(0xe5, 3000)}}, "FFF"},
        {"three-byte start codes",
         1200,
         {{3, makeNal(kSei, 40)}, {3, makeNal(kSlice, 500)}, {3, makeNal(kSlice, 700)}},
         "SSS"},
        {"four-byte start codes",
         1200,
         {{4, makeNal(kSei, 40)}, {4, makeNal(kSlice, 500)}, {4, makeNal(kSlice, 700)}},
         "SSS"},
        {"zero bytes around the units",
         1200,
         {{4, makeNal(kSps, 20), 2}, {3, makeNal(kPps, 6), 1}, {3, makeNal(kIdr, 300), 5}},
         "AS",
         3},
        {"empty input", 1200, {}, ""},
        {"only zero bytes", 1200, {}, "", 7},
        {"only a delimiter", 1200, {{4, aud()}}, ""},
        // SPS, PPS and SEI share one packet; the slices follow alone or cut.
        {"a key frame as the encoder writes it",
         1200,
         {{4, aud()},
          {4, makeNal(kSps, 25)},
          {4, makeNal(kPps, 6)},
          {3, makeNal(kSei, 700)},
          {3, makeNal(kIdr, 4000)},
          {3, makeNal(kIdr, 900)},
          {3, makeNal(kIdr, 1200)},
          {3, makeNal(kIdr, 1201)}},
         "AFFFFSSFF"},
        // SPS with PPS would need 45 bytes; PPS with SEI needs 27.
        {"parameter sets too large to share a packet",
         40,
         {{4, aud()},
          {4, makeNal(kSps, 30)},
          {4, makeNal(kPps, 10)},
          {3, makeNal(kSei, 12)},
          {3, makeNal(kSlice, 100)}},
         "SAFFF"},
        {"units after the first slice are not aggregated",
         1200,
         {{4, makeNal(kSps, 20)},
          {4, makeNal(kPps, 6)},
          {3, makeNal(kSlice, 200)},
          {3, makeNal(kSei, 10)},
          {3, makeNal(kSei, 10)},
          {3, makeNal(kSlice, 200)}},
         "ASSSS"},
        {"unspecified unit types are dropped",
         1200,
         {{4, makeNal(0x00, 10)},
          {4, makeNal(0x18, 10)},
          {4, makeNal(0x1c, 10)},
          {4, makeNal(0x1f, 10)},
          {4, makeNal(kSlice, 50)}},
         "S"},
        // Raised to three bytes: one byte of the unit per fragment.
        {"a budget below the minimum",
         1,
         {{4, makeNal(kSlice, 6)}, {4, makeNal(0x01, 3)}},
         "FFFFFS"},
    };
    for (const AccessUnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Started close to the wrap, so that longer cases cross it.
        const uint16_t first = 65533;
        const uint32_t timestamp = 0x12345678;
        H264Packetizer packetizer({kPayloadType, kSsrc, first, c.budget});
        const size_t budget = std::max(c.budget, H264Packetizer::kMinPayloadSize);
        EXPECT_EQ(packetizer.maxPayloadSize(), budget);

        const Bytes au = annexB(c.units, c.leadingZeros);
        const std::vector<rtp::Packet> packets = packetizer.packetize(au, timestamp);
        std::string shape;
        EXPECT_EQ(receiveAccessUnit(packets, first, timestamp, budget, shape), sentNals(c.units));
        EXPECT_EQ(shape, c.shape);
        EXPECT_EQ(packetizer.nextSequence(), static_cast<uint16_t>(first + packets.size()));
    }
}

// A stream of frames: sequence numbers run on across access units and the
// 16-bit wrap, each access unit has its own timestamp and its own marker, and
// units with nothing to send use no sequence numbers.
TEST(H264Packetizer, SequenceAndTimestampsRunAcrossAccessUnits) {
    const std::vector<std::vector<Unit>> frames = {
        {{4, aud()}, {4, makeNal(kSps, 25)}, {4, makeNal(kPps, 6)}, {3, makeNal(kIdr, 5000)}},
        {{4, aud()}, {3, makeNal(kSlice, 3000)}, {3, makeNal(kSlice, 2500)}},
        {},
        {{4, aud()}},
        {{4, aud()}, {3, makeNal(kSlice, 100)}},
        {{4, aud()}, {3, makeNal(kSlice, 2000)}},
    };
    const uint16_t first = 65530;
    // 30 fps at 90 kHz, started so that the 32-bit timestamp wraps too.
    const uint32_t startTimestamp = 0xffffd000;
    const uint32_t frameTicks = 3000;

    H264Packetizer packetizer({kPayloadType, kSsrc, first, 1200});
    uint16_t expectedSequence = first;
    size_t total = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const uint32_t timestamp = startTimestamp + static_cast<uint32_t>(f) * frameTicks;
        const std::vector<rtp::Packet> packets =
            packetizer.packetize(annexB(frames[f], 0), timestamp);
        std::string shape;
        EXPECT_EQ(receiveAccessUnit(packets, expectedSequence, timestamp, 1200, shape),
                  sentNals(frames[f]));
        EXPECT_EQ(packets.empty(), sentNals(frames[f]).empty());
        expectedSequence = static_cast<uint16_t>(expectedSequence + packets.size());
        EXPECT_EQ(packetizer.nextSequence(), expectedSequence);
        total += packets.size();
    }
    // 1 STAP-A + 5 FU-A, 3 + 3 FU-A, 1 single, 2 FU-A: past 65535.
    EXPECT_EQ(total, 15u);
    EXPECT_EQ(expectedSequence, 9);
}

TEST(RtpPacket, WritesTheFixedHeader) {
    const Bytes payload{0xaa, 0xbb};
    const struct {
        rtp::Header header;
        Bytes wire;
    } cases[] = {
        {{true, 102, 0xffff, 0xfffffffe, 0xdeadbeef},
         {0x80, 0xe6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xde, 0xad, 0xbe, 0xef, 0xaa, 0xbb}},
        {{false, 96, 0x0102, 0x03040506, 0x0708090a},
         {0x80, 0x60, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xaa, 0xbb}},
        // Only seven bits of a payload type reach the wire.
        {{false, 0xff, 0, 0, 0},
         {0x80, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xbb}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.header.payloadType});
        const Bytes wire = rtp::serialize(c.header, payload);
        EXPECT_EQ(wire, c.wire);
        auto parsed = rtp::parse(wire);
        ASSERT_TRUE(parsed);
        rtp::Header expected = c.header;
        expected.payloadType &= 0x7f;
        EXPECT_EQ(parsed->header, expected);
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
    }
}

TEST(RtpPacket, ParsesWhatPeersSend) {
    // The fixed header of a packet with marker, PT 100, sequence 7,
    // timestamp 9, SSRC 0x01020304; byte 0 comes from each case.
    auto packet = [](uint8_t first, const Bytes& rest) {
        Bytes b{first, 0xe4, 0x00, 0x07, 0, 0, 0, 9, 1, 2, 3, 4};
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const Bytes csrcs{0, 0, 0, 1, 0, 0, 0, 2};
    const Bytes extension{0xbe, 0xde, 0x00, 0x01, 0x10, 0xff, 0x00, 0x00};
    const struct {
        const char* name;
        Bytes bytes;
        std::optional<Bytes> payload;  // nullopt: rejected
    } cases[] = {
        {"plain", packet(0x80, {1, 2, 3}), Bytes{1, 2, 3}},
        {"empty payload", packet(0x80, {}), Bytes{}},
        {"two CSRCs",
         packet(0x82,
                [&] {
                    Bytes b = csrcs;
                    b.insert(b.end(), {5, 6});
                    return b;
                }()),
         Bytes{5, 6}},
        {"a header extension",
         packet(0x90,
                [&] {
                    Bytes b = extension;
                    b.push_back(7);
                    return b;
                }()),
         Bytes{7}},
        {"padding", packet(0xa0, {8, 9, 0, 0, 3}), Bytes{8, 9}},
        {"CSRCs, extension and padding",
         packet(0xb2,
                [&] {
                    Bytes b = csrcs;
                    b.insert(b.end(), extension.begin(), extension.end());
                    b.insert(b.end(), {4, 0, 2});
                    return b;
                }()),
         Bytes{4}},
        {"too short", Bytes{0x80, 0xe4, 0, 7, 0, 0, 0, 9, 1, 2, 3}, std::nullopt},
        {"version 1", packet(0x40, {1}), std::nullopt},
        {"version 3", packet(0xc0, {1}), std::nullopt},
        {"CSRCs past the end", packet(0x83, csrcs), std::nullopt},
        {"extension header past the end", packet(0x90, {0xbe, 0xde}), std::nullopt},
        {"extension past the end", packet(0x90, {0xbe, 0xde, 0x00, 0x02, 1, 2, 3, 4}),
         std::nullopt},
        {"zero padding count", packet(0xa0, {1, 0}), std::nullopt},
        {"padding longer than the payload", packet(0xa0, {1, 3}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = rtp::parse(c.bytes);
        ASSERT_EQ(parsed.has_value(), c.payload.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->header, (rtp::Header{true, 100, 7, 9, 0x01020304}));
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), *c.payload);
    }
}

}  // namespace
}  // namespace qr::rtc
