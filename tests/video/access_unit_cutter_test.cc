// The access unit cutter against byte streams split into reads at every
// possible boundary.
#include "video/access_unit_cutter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/log_lines.h"

namespace qr::video {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LogLines;

// Test streams are written as text: 'M' stands for the delimiter
// 00 00 00 01 09, '0' for a zero byte, '1' for 01, '9' for 09, '5' for 05;
// any other character is itself.
Bytes bytes(const std::string& text) {
    Bytes out;
    for (char c : text) {
        switch (c) {
            case 'M':
                out.insert(out.end(), std::begin(kAudMarker), std::end(kAudMarker));
                break;
            case '0':
                out.push_back(0x00);
                break;
            case '1':
                out.push_back(0x01);
                break;
            case '9':
                out.push_back(0x09);
                break;
            case '5':
                out.push_back(0x05);
                break;
            default:
                out.push_back(static_cast<uint8_t>(c));
        }
    }
    return out;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

struct Outcome {
    std::vector<Bytes> units;
    bool overflowed = false;
};

// Feeds the stream in reads that end at the given offsets (ascending).
Outcome cut(const Bytes& stream, const std::vector<size_t>& ends, size_t cap) {
    AccessUnitCutter cutter(cap);
    Outcome run;
    size_t at = 0;
    auto feed = [&](size_t end) {
        cutter.feed(std::span(stream).subspan(at, end - at), [&](Bytes&& unit) {
            run.units.push_back(std::move(unit));
            return true;
        });
        at = end;
    };
    for (size_t end : ends) feed(end);
    feed(stream.size());
    run.overflowed = cutter.overflowed();
    return run;
}

std::string show(const std::vector<size_t>& ends) {
    std::string s = "reads end at";
    for (size_t e : ends) s += " " + std::to_string(e);
    return s;
}

enum class Overflow { No, Yes, Either };

struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> units;
    size_t cap = kPendingCap;
    Overflow overflow = Overflow::No;
};

constexpr size_t kSmallCap = 16;

const Case kCases[] = {
    {"nothing", "", {}},
    {"garbage only, near misses included", "ab0019001500019000000", {}},
    {"one delimiter only", "M", {}},
    {"one delimiter and bytes", "Mabc", {}},
    {"garbage, then one delimiter", "xyzMabc", {}},
    {"two delimiters: the first unit, marker included", "MabcMdef", {"Mabc"}},
    {"garbage before the first delimiter is dropped", "xx001MabMcd", {"Mab"}},
    {"many", "MaMbbMcccMddddM", {"Ma", "Mbb", "Mccc", "Mdddd"}},
    {"back to back delimiters", "MMMx", {"M", "M"}},
    {"three-byte start codes and other NAL units stay inside",
     "Ma0019b00015c0001dMe",
     {"Ma0019b00015c0001d"}},
    {"a zero run before a delimiter belongs to the unit before", "Ma0000019bMc", {"Ma00", "Mb"}},
    {"a delimiter right after garbage zeros", "0000019Mx", {"M"}},
    // The cap rows run with a cap of 16 bytes.
    {"cap: a unit of exactly the cap is kept",
     "M" + repeat('a', 11) + "MbM",
     {"M" + repeat('a', 11), "Mb"},
     kSmallCap},
    {"cap: a unit one over the cap is dropped, the next kept",
     "M" + repeat('a', 12) + "MbM",
     {"Mb"},
     kSmallCap,
     Overflow::Yes},
    {"cap: a much larger unit is dropped, the next kept",
     "M" + repeat('a', 40) + "MbbMcM",
     {"Mbb", "Mc"},
     kSmallCap,
     Overflow::Yes},
    // Garbage is dropped by the cap or by the first delimiter, whichever
    // comes first: the warning depends on the reads.
    {"cap: garbage over the cap, then units",
     repeat('g', 40) + "MaMb",
     {"Ma"},
     kSmallCap,
     Overflow::Either},
    {"cap: zeros over the cap run into a delimiter",
     repeat('0', 40) + "19MaMb",
     {"M", "Ma"},
     kSmallCap,
     Overflow::Either},
    {"cap: under it nothing is dropped",
     "x" + repeat('g', 10) + "M" + repeat('a', 10) + "MbM",
     {"M" + repeat('a', 10), "Mb"},
     kSmallCap},
};

void expectRun(const Case& c, const Outcome& run) {
    std::vector<Bytes> expected;
    for (const auto& u : c.units) expected.push_back(bytes(u));
    EXPECT_EQ(run.units, expected);
    if (c.overflow != Overflow::Either) {
        EXPECT_EQ(run.overflowed, c.overflow == Overflow::Yes);
    }
}

TEST(AccessUnitCutter, EveryReadBoundary) {
    LogLines log;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes stream = bytes(c.stream);
        expectRun(c, cut(stream, {}, c.cap));
        for (size_t i = 0; i <= stream.size(); ++i) {
            SCOPED_TRACE(show({i}));
            expectRun(c, cut(stream, {i}, c.cap));
        }
        if (stream.size() <= 64) {
            for (size_t i = 0; i <= stream.size(); ++i)
                for (size_t j = i; j <= stream.size(); ++j) {
                    SCOPED_TRACE(show({i, j}));
                    expectRun(c, cut(stream, {i, j}, c.cap));
                }
        }
        std::vector<size_t> single;
        for (size_t i = 1; i < stream.size(); ++i) single.push_back(i);
        SCOPED_TRACE("one byte per read");
        expectRun(c, cut(stream, single, c.cap));
    }
}

TEST(AccessUnitCutter, OverCapWarnsOnce) {
    LogLines log;
    Bytes stream = bytes("M" + repeat('a', 40) + "MbM" + repeat('c', 40) + "MdM");
    Outcome run = cut(stream, {3, 20, 45, 60}, kSmallCap);
    EXPECT_EQ(run.units, (std::vector<Bytes>{bytes("Mb"), bytes("Md")}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: ffmpeg access unit over 16 MiB, dropped\n"});
}

TEST(AccessUnitCutter, SinkStopsTheCutting) {
    AccessUnitCutter cutter;
    Bytes stream = bytes("MaMbMcM");
    int calls = 0;
    auto sink = [&](Bytes&&) { return ++calls < 2; };
    EXPECT_FALSE(cutter.feed(stream, sink));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(cutter.feed(bytes("MdM"), sink));
    EXPECT_EQ(calls, 2);
}

// The real cap: 64 KiB reads as the reader makes them.
TEST(AccessUnitCutter, SixteenMiBInReadsOf64KiB) {
    struct Row {
        const char* what;
        size_t unitSize;  // the middle unit, delimiter included
        bool kept;
    };
    const Row rows[] = {
        {"exactly 16 MiB", kPendingCap, true},
        {"one byte over", kPendingCap + 1, false},
        {"a read over", kPendingCap + 65'536, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogLines log;
        Bytes stream = bytes("garbageMsmall");
        Bytes big = bytes("M");
        big.resize(row.unitSize, 0x5a);
        stream.insert(stream.end(), big.begin(), big.end());
        Bytes tail = bytes("MafterM");
        stream.insert(stream.end(), tail.begin(), tail.end());
        for (size_t shift : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(65'535)}) {
            SCOPED_TRACE(shift);
            std::vector<size_t> ends;
            for (size_t e = shift; e < stream.size(); e += 65'536)
                if (e > 0) ends.push_back(e);
            Outcome run = cut(stream, ends, kPendingCap);
            std::vector<Bytes> expected{bytes("Msmall")};
            if (row.kept) expected.push_back(big);
            expected.push_back(bytes("Mafter"));
            ASSERT_EQ(run.units.size(), expected.size());
            EXPECT_TRUE(run.units == expected);
            EXPECT_EQ(run.overflowed, !row.kept);
        }
        EXPECT_EQ(log.count("warning: ffmpeg access unit over 16 MiB, dropped\n"),
                  row.kept ? 0 : 5);
    }
}

}  // namespace
}  // namespace qr::video
