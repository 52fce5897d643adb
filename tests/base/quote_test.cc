// The "%q" quoting of log lines: every rune that is not printable escaped,
// as the quoting of the reference formatting package does.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace qr::text {
namespace {

TEST(Quote, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        // Printable beyond ASCII stays: letters, marks, symbols, U+FFFD.
        {"中文 café ü € 😀 \xEF\xBF\xBD", "\"中文 café ü € 😀 \xEF\xBF\xBD\""},
        // C1 controls.
        {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
        // Line and paragraph separators: a log line must not look split.
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"("a\u2028b\u2029c")"},
        // Other separators, format characters, private use, unassigned.
        {"\xC2\xA0\xC2\xAD\xE2\x80\x8B\xE2\x80\xAE\xEF\xBB\xBF\xEE\x80\x80",
         R"("\u00a0\u00ad\u200b\u202e\ufeff\ue000")"},
        {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"("\U000e0001\U0010ffff")"},
        // Not UTF-8: each byte on its own (overlong, surrogate, stray).
        {"\xC0\xAF\xED\xA0\x80\xFF", R"("\xc0\xaf\xed\xa0\x80\xff")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(Quote, PrintableIsTheSpaceAndTheGraphicCategories) {
    EXPECT_TRUE(isPrintable(' '));
    EXPECT_TRUE(isPrintable('~'));
    EXPECT_FALSE(isPrintable(0x7F));
    EXPECT_FALSE(isPrintable(0x3000));  // ideographic space
    EXPECT_TRUE(isPrintable(0x3001));
    EXPECT_FALSE(isPrintable(0xFFFFD));  // private use
    EXPECT_TRUE(isPrintable(0x1F600));
    EXPECT_FALSE(isPrintable(0x10FFFF));
}

}  // namespace
}  // namespace qr::text
