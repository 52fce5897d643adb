#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "base/text.h"

TEST(Log, PrefixIsLocalDateAndTime) {
    std::string p = qr::log::prefix(std::time(nullptr));
    EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << p;
}

TEST(Log, LineFeedAddedOnlyWhenMissing) {
    std::vector<std::string> lines;
    qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
    qr::log::line("one");
    qr::log::line("two\n");
    qr::log::printf("warning: {} {}", "x", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "one\n");
    EXPECT_EQ(lines[1], "two\n");
    EXPECT_EQ(lines[2], "warning: x 3\n");
}

// What the lines written while `body` runs put on standard error.
std::string stderrOf(const std::function<void()>& body) {
    std::FILE* tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(tmp), STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

TEST(Log, AQuietCaptureTakesTheLinesInsteadOfStandardError) {
    std::vector<std::string> lines;
    std::string loud = stderrOf([&] {
        qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
        qr::log::line("both");
    });
    EXPECT_NE(loud.find("both\n"), std::string::npos) << loud;
    std::string quiet = stderrOf([&] {
        qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); },
                             qr::log::Capture::Echo::Quiet);
        qr::log::line("only captured");
    });
    EXPECT_EQ(quiet, "");
    std::string after = stderrOf([] { qr::log::line("back on stderr"); });
    EXPECT_NE(after.find("back on stderr\n"), std::string::npos) << after;
    EXPECT_EQ(lines, (std::vector<std::string>{"both\n", "only captured\n"}));
}

namespace {

// Valid UTF-8 with no byte below 0x20 and no DEL: safe to print on a terminal
// and to grep as text.
bool printableUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        size_t n = c < 0x80 ? 1 : c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t v = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            v = (v << 6) | (d & 0x3F);
        }
        const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < minimum[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
        if (v >= 0x80 && v <= 0x9F) return false;  // C1 controls
        i += n;
    }
    return true;
}

struct SafeCase {
    const char* name;
    std::string in;
    std::string out;
};

const std::string ellipsis = "\xE2\x80\xA6";

const SafeCase safeCases[] = {
    {"empty", "", ""},
    {"plain", "go away", "go away"},
    {"forged_line",
     "x\n2026/01/01 00:00:00 viewer left \xE2\x80\x94 FAKE LINE\x1b[31m" + ellipsis + "\r",
     "x\\n2026/01/01 00:00:00 viewer left \xE2\x80\x94 FAKE LINE\\x1b[31m" + ellipsis + "\\r"},
    {"tab_nul_del", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
    {"c1_csi",
     "\xC2\x9B"
     "31m",
     "\\u009b31m"},
    {"cjk_and_emoji_kept", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
     "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
    {"backslash_kept", "a\\nb", "a\\nb"},
    {"invalid_byte",
     "a\xFF"
     "b",
     "a\\xffb"},
    {"truncated", "ab\xE4\xB8", "ab\\xe4\\xb8"},
    {"overlong_slash", "\xC0\xAF", "\\xc0\\xaf"},
    {"overlong_line_feed", "\xE0\x80\x8A", "\\xe0\\x80\\x8a"},
    {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"past_10ffff", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"exactly_1024", std::string(1024, 'x'), std::string(1024, 'x')},
    {"1025_cut", std::string(1025, 'x'), std::string(1024, 'x') + ellipsis},
    {"character_not_split", std::string(1023, 'x') + "\xE4\xB8\xAD",
     std::string(1023, 'x') + ellipsis},
    {"escape_fits", std::string(1022, 'x') + "\n", std::string(1022, 'x') + "\\n"},
    {"escape_not_split", std::string(1023, 'x') + "\n", std::string(1023, 'x') + ellipsis},
    {"escapes_count_toward_the_cut", std::string(2000, '\x1b'),
     [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x1b";
         return s + "\xE2\x80\xA6";
     }()},
};

class LogSafe : public ::testing::TestWithParam<SafeCase> {};

TEST_P(LogSafe, EscapesAndCuts) {
    const auto& c = GetParam();
    std::string got = qr::text::logSafe(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(printableUtf8(got)) << got;
    EXPECT_LE(got.size(), qr::text::kLogTextBytes + ellipsis.size());
}

INSTANTIATE_TEST_SUITE_P(Table, LogSafe, ::testing::ValuesIn(safeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrefixWholeRunes, Table) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"a\xE4\xB8\xAD", 3, "a"},
        {"a\xE4\xB8\xAD", 4, "a\xE4\xB8\xAD"},
        {"\xF0\x9F\x98\x80z", 3, ""},
        {"a\xFF\xFF", 2, "a\xFF"},  // an invalid byte is a character of its own
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qr::text::prefixWholeRunes(c.in, c.max), c.out) << c.in << " " << c.max;
}

// Whatever reaches the logger, one call is one line on standard error.
TEST(Log, ControlCharactersInsideALineAreEscaped) {
    std::vector<std::string> lines;
    qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
    qr::log::line("a\nb\r\x1b[0m\n");
    qr::log::line("ok\xFF");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a\\nb\\r\\x1b[0m\n");
    EXPECT_EQ(lines[1], "ok\\xff\n");
}

}  // namespace
