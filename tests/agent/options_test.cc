#include "agent/options.h"

#include <gtest/gtest.h>

#include "base/flags.h"

using qr::agent::ParsedOptions;
using qr::agent::parseOptions;

namespace {

struct SyntaxCase {
    std::vector<std::string> args;
    bool ok;
    std::function<void(const qr::agent::Options&)> check;
    std::string message = {};
};

TEST(Options, SyntaxTable) {
    using O = qr::agent::Options;
    const SyntaxCase cases[] = {
        {{},
         true,
         [](const O& o) {
             EXPECT_EQ(o.server, qr::agent::defaultServer);
             EXPECT_EQ(o.fps, 8);
             EXPECT_EQ(o.codec, "auto");
             EXPECT_EQ(o.ffmpeg, "ffmpeg");
             EXPECT_EQ(o.ffmpegEncoder, "libx264");
             EXPECT_EQ(o.allow, "view,control,clipboard,files,shell");
             EXPECT_FALSE(o.hosting);
         }},
        {{"-fps", "3", "--quality=70", "-max-width=800"},
         true,
         [](const O& o) {
             EXPECT_EQ(o.fps, 3);
             EXPECT_EQ(o.quality, 70);
             EXPECT_EQ(o.maxWidth, 800);
         }},
        {{"-display", "-1"}, true, [](const O& o) { EXPECT_EQ(o.display, -1); }},
        {{"-fps=0x10", "-quality=0o17", "-display=1_000", "-max-width=010"},
         true,
         [](const O& o) {
             EXPECT_EQ(o.fps, 16);
             EXPECT_EQ(o.quality, 15);
             EXPECT_EQ(o.display, 1000);
             EXPECT_EQ(o.maxWidth, 8);
         }},
        {{"-hosting", "-2fa", "-name", "x"},
         true,
         [](const O& o) {
             EXPECT_TRUE(o.hosting);
             EXPECT_TRUE(o.twoFactor);
             EXPECT_EQ(o.name, "x");
         }},
        // A boolean takes a value only after "=": the next word ends the options.
        {{"-hosting", "false", "-fps", "3"},
         true,
         [](const O& o) {
             EXPECT_TRUE(o.hosting);
             EXPECT_EQ(o.fps, 8);
         }},
        {{"-hosting=false", "-2fa=T"},
         true,
         [](const O& o) {
             EXPECT_FALSE(o.hosting);
             EXPECT_TRUE(o.twoFactor);
         }},
        {{"-fps", "3", "--", "-fps", "4"}, true, [](const O& o) { EXPECT_EQ(o.fps, 3); }},
        {{"word", "-fps", "4"}, true, [](const O& o) { EXPECT_EQ(o.fps, 8); }},
        {{"-", "-fps", "4"}, true, [](const O& o) { EXPECT_EQ(o.fps, 8); }},
        {{"-server", "-fps"}, true, [](const O& o) { EXPECT_EQ(o.server, "-fps"); }},
        {{"-name="}, true, [](const O& o) { EXPECT_EQ(o.name, ""); }},
        {{"-consent", "allow"}, true, [](const O& o) { EXPECT_EQ(o.consent, "allow"); }},
        {{"-fps=1000000000"}, true, [](const O& o) { EXPECT_EQ(o.fps, 1000000000); }},
        {{"-fps=1.5"}, false, nullptr, "invalid value \"1.5\" for flag -fps: parse error"},
        {{"-fps=99999999999999999999"},
         false,
         nullptr,
         "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
        {{"-fps=1__0"}, false, nullptr, "invalid value \"1__0\" for flag -fps: parse error"},
        {{"-hosting=yes"},
         false,
         nullptr,
         "invalid boolean value \"yes\" for -hosting: parse error"},
        {{"---fps=1"}, false, nullptr, "bad flag syntax: ---fps=1"},
        {{"-=1"}, false, nullptr, "bad flag syntax: -=1"},
        {{"-fps"}, false, nullptr, "flag needs an argument: -fps"},
        {{"-FPS=1"}, false, nullptr, "flag provided but not defined: -FPS"},
        {{"-consent=Prompt"},
         false,
         nullptr,
         "invalid value \"Prompt\" for flag -consent: must be auto, prompt or allow"},
        {{"-consent", ""},
         false,
         nullptr,
         "invalid value \"\" for flag -consent: must be auto, prompt or allow"},
        {{}, true, [](const O& o) { EXPECT_EQ(o.h264Backend, "auto"); }},
        {{"-h264-backend", "vt"}, true, [](const O& o) { EXPECT_EQ(o.h264Backend, "vt"); }},
        {{"-h264-backend=ffmpeg"}, true, [](const O& o) { EXPECT_EQ(o.h264Backend, "ffmpeg"); }},
        {{"-h264-backend=VT"},
         false,
         nullptr,
         "invalid value \"VT\" for flag -h264-backend: must be auto, vt or ffmpeg"},
        {{}, true, [](const O& o) { EXPECT_EQ(o.maxBitrateKbps, 20'000); }},
        {{"-max-bitrate", "150"}, true, [](const O& o) { EXPECT_EQ(o.maxBitrateKbps, 150); }},
        {{"-max-bitrate", "149"},
         false,
         nullptr,
         "invalid value \"149\" for flag -max-bitrate: must be at least 150"},
        {{"-max-bitrate", "1000001"},
         false,
         nullptr,
         "invalid value \"1000001\" for flag -max-bitrate: must be at most 1000000"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (auto& a : c.args) label += a + " ";
        ParsedOptions p = parseOptions("prog", c.args);
        if (c.ok) {
            ASSERT_EQ(p.outcome, ParsedOptions::Outcome::Run) << label << p.stderrText;
            c.check(p.options);
        } else {
            ASSERT_EQ(p.outcome, ParsedOptions::Outcome::Exit) << label;
            EXPECT_EQ(p.status, 2) << label;
            EXPECT_TRUE(p.stderrText.starts_with(c.message + "\nUsage of prog:\n"))
                << label << p.stderrText;
        }
    }
    ParsedOptions h = parseOptions("prog", {"-fps", "3", "-h", "-nope"});
    EXPECT_EQ(h.outcome, ParsedOptions::Outcome::Exit);
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.stderrText.starts_with("Usage of prog:\n"));
}

TEST(Options, GoStyleQuote) {
    EXPECT_EQ(qr::flags::quote("a\"b\\c\n\x01中\xff"), "\"a\\\"b\\\\c\\n\\x01中\\xff\"");
}

}  // namespace
