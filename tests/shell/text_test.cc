// splitWholeRunes, utf16LE, base64, execCommand and brief: pure functions, as tables.
#include <gtest/gtest.h>

#include <string>

#include "shell/channel.h"
#include "shell/exec_command.h"
#include "shell/runes.h"

namespace qr::shell {
namespace {

struct SplitCase {
    const char* name;
    std::string chunk;
    size_t restLen;  // the text is the chunk minus this many trailing bytes
};

class SplitWholeRunes : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitWholeRunes, CutsOnlyAnIncompleteLastCharacter) {
    const auto& c = GetParam();
    auto [text, rest] = splitWholeRunes(c.chunk);
    EXPECT_EQ(text, std::string_view(c.chunk).substr(0, c.chunk.size() - c.restLen));
    EXPECT_EQ(rest, std::string_view(c.chunk).substr(c.chunk.size() - c.restLen));
    // The views point into the chunk, back to back.
    EXPECT_EQ(text.data(), c.chunk.data());
    EXPECT_EQ(text.size() + rest.size(), c.chunk.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitWholeRunes,
    testing::Values(
        SplitCase{"empty", "", 0}, SplitCase{"ascii", "hello", 0},
        SplitCase{"whole_three_byte", "a\xE4\xB8\xAD", 0},
        SplitCase{"two_of_three", "ab\xE4\xB8", 2}, SplitCase{"one_of_three", "ab\xE4", 1},
        SplitCase{"one_of_two", "ab\xC3", 1}, SplitCase{"whole_two", "ab\xC3\xA9", 0},
        SplitCase{"three_of_four", "x\xF0\x9F\x98", 3},
        SplitCase{"whole_four", "x\xF0\x9F\x98\x80", 0}, SplitCase{"only_lead", "\xE4", 1},
        SplitCase{"lead_and_cont_only", "\xF0\x9F", 2},
        // Four continuation bytes at the end: no lead in sight, passes whole.
        SplitCase{"four_continuations", "a\x80\x80\x80\x80", 0},
        SplitCase{"short_all_continuations", "\x80\x80", 0},
        // 11111xxx counts as a four-byte lead.
        SplitCase{"invalid_lead_f8", "ab\xF8\x80", 2}, SplitCase{"invalid_lead_ff", "ab\xFF", 1},
        // A stray continuation after an ASCII byte: the ASCII byte ends it.
        SplitCase{"ascii_then_continuation", "ab\x80", 0},
        // Invalid bytes before the end pass through unchanged.
        SplitCase{"invalid_inside", "\xFF\xFEok", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitWholeRunesStream, ACharacterCutAcrossChunksArrivesWhole) {
    // "中" split after its second byte: the two bytes lead the next chunk.
    std::string a = "ab\xE4\xB8", b = "\xAD"
                                      "cd";
    auto first = splitWholeRunes(a);
    EXPECT_EQ(first.text, "ab");
    std::string next = std::string(first.rest) + b;
    auto second = splitWholeRunes(next);
    EXPECT_EQ(second.text,
              "\xE4\xB8\xAD"
              "cd");
    EXPECT_TRUE(second.rest.empty());
}

struct Utf16Case {
    const char* name;
    std::string in;
    std::string out;
};

class Utf16LE : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16LE, Encodes) { EXPECT_EQ(utf16LE(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16LE,
    testing::Values(
        Utf16Case{"empty", "", ""}, Utf16Case{"dir", "dir", std::string("d\0i\0r\0", 6)},
        Utf16Case{"cjk", "\xE4\xB8\xAD", std::string("\x2D\x4E", 2)},
        Utf16Case{"surrogate_pair", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
        Utf16Case{"invalid_byte",
                  "a\xFF"
                  "b",
                  std::string("a\0\xFD\xFF"
                              "b\0",
                              6)},
        // A truncated sequence: each byte becomes U+FFFD on its own.
        Utf16Case{"truncated", "\xE4\xB8", std::string("\xFD\xFF\xFD\xFF", 4)},
        Utf16Case{"overlong", "\xC0\xAF", std::string("\xFD\xFF\xFD\xFF", 4)},
        Utf16Case{"encoded_surrogate", "\xED\xA0\x80", std::string("\xFD\xFF\xFD\xFF\xFD\xFF", 6)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, StandardAlphabetPadded) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("\xFB\xFF"), "+/8=");
}

struct ExecCase {
    const char* name;
    std::string shell;
    std::string command;
    ProcessSpec want;
};

class ExecCommand : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecCommand, BuildsTheCommandLine) {
    auto got = execCommand(GetParam().shell, GetParam().command);
    EXPECT_EQ(got.program, GetParam().want.program);
    EXPECT_EQ(got.args, GetParam().want.args);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExecCommand,
    testing::Values(
        ExecCase{"sh", "sh", "echo hi", {"/bin/sh", {"-c", "echo hi"}}},
        ExecCase{"bash_runs_sh", "bash", "echo $0", {"/bin/sh", {"-c", "echo $0"}}},
        ExecCase{"case_matters", "CMD", "dir", {"/bin/sh", {"-c", "dir"}}},
        ExecCase{"cmd", "cmd", "dir /w", {"cmd.exe", {"/C", "dir /w"}}},
        ExecCase{
            "powershell",
            "powershell",
            "dir",
            {"powershell.exe", {"-NoProfile", "-NonInteractive", "-EncodedCommand", "ZABpAHIA"}}},
        // The command stays one argument, quotes and all.
        ExecCase{
            "one_argument", "sh", "a 'b c' \"d\"; e", {"/bin/sh", {"-c", "a 'b c' \"d\"; e"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BriefCase {
    const char* name;
    std::string in;
    std::string out;
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string ellipsis = "\xE2\x80\xA6";

class Brief : public testing::TestWithParam<BriefCase> {};

TEST_P(Brief, OneLineCutOnAWholeCharacter) {
    std::string got = brief(GetParam().in);
    EXPECT_EQ(got, GetParam().out);
    EXPECT_LE(got.size(), kBriefBytes + ellipsis.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Brief,
    testing::Values(BriefCase{"blanks", "ls   -la\n\t/tmp", "ls -la /tmp"},
                    BriefCase{"ends", "  lead and trail \r\n", "lead and trail"},
                    // NBSP and the ideographic space count.
                    BriefCase{"unicode_blanks",
                              "a\xC2\xA0"
                              "b\xE3\x80\x80"
                              "c",
                              "a b c"},
                    BriefCase{"empty", "", ""},
                    BriefCase{"exactly_160", std::string(160, 'x'), std::string(160, 'x')},
                    BriefCase{"ascii_200", std::string(200, 'x'), std::string(160, 'x') + ellipsis},
                    // 60 three-byte characters (180 bytes): byte 160 is inside the 54th,
                    // so 53 whole ones (159 bytes) are kept.
                    BriefCase{"cjk_60", repeat("\xE4\xB8\xAD", 60),
                              repeat("\xE4\xB8\xAD", 53) + ellipsis},
                    // A character ending exactly at byte 160 is kept.
                    BriefCase{"cjk_ends_at_160", "x" + repeat("\xE4\xB8\xAD", 60),
                              "x" + repeat("\xE4\xB8\xAD", 53) + ellipsis},
                    BriefCase{"two_byte_at_159", std::string(159, 'x') + "\xC3\xA9z",
                              std::string(159, 'x') + ellipsis},
                    BriefCase{"four_byte_at_158", std::string(158, 'x') + "\xF0\x9F\x98\x80z",
                              std::string(158, 'x') + ellipsis},
                    BriefCase{"four_byte_at_156", std::string(156, 'x') + "\xF0\x9F\x98\x80z",
                              std::string(156, 'x') + "\xF0\x9F\x98\x80" + ellipsis},
                    // An invalid byte is a character of its own: cut after it.
                    BriefCase{"invalid_bytes", std::string(159, 'x') + "\xFF\xFF",
                              std::string(159, 'x') + "\xFF" + ellipsis}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::shell
