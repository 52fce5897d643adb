// Decoding the viewer's input messages.
#include "input/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qr::input {
namespace {

bool same(const Event& a, const Event& b) {
    return a.T == b.T && a.X == b.X && a.Y == b.Y && a.Button == b.Button && a.Dx == b.Dx &&
           a.Dy == b.Dy && a.Code == b.Code && a.Down == b.Down && a.N == b.N && a.Text == b.Text;
}

TEST(DecodeEvent, Table) {
    struct Case {
        const char* name;
        std::string json;
        bool ok;
        Event want;  // when ok
    };
    Event full;
    full.T = "mousemove";
    full.X = 0.25;
    full.Y = -3e2;
    full.Button = 2;
    full.Dx = 1.5;
    full.Dy = -0.5;
    full.Code = "KeyA";
    full.Down = true;
    full.N = -7;
    full.Text = "é\n";
    Event display;
    display.T = "display";
    display.N = 1;
    Event upper;
    upper.T = "Clip";
    upper.Text = "x";
    Event exact;
    exact.T = "exact";
    Event tiny;
    tiny.T = "w";
    const std::vector<Case> cases = {
        {"every member",
         R"({"t":"mousemove","x":0.25,"y":-3e2,"b":2,"dx":1.5,"dy":-0.5,"code":"KeyA","down":true,"n":-7,"text":"\u00e9\n"})",
         true, full},
        {"keys in any case",
         R"({"T":"mousemove","X":0.25,"Y":-300,"B":2,"DX":1.5,"dY":-0.5,"CODE":"KeyA","Down":true,"N":-7,"Text":"é\n"})",
         true, full},
        {"an exact key wins over one in another case", R"({"T":"other","t":"exact","T ":"x"})",
         true, exact},
        {"absent members are zero", R"({"t":"display","n":1})", true, display},
        {"null members are zero", R"({"t":"display","n":1,"x":null,"code":null,"down":null})", true,
         display},
        {"unknown keys are ignored", R"({"t":"display","n":1,"extra":{"deep":[1,2]},"z":"q"})",
         true, display},
        {"the kind keeps its case", R"({"t":"Clip","text":"x"})", true, upper},
        {"an empty object", "{}", true, Event{}},
        {"null", "null", true, Event{}},
        {"white space around", " \n{\"t\":\"display\",\"n\":1}\t", true, display},
        {"a magnitude below the smallest double", R"({"t":"w","x":1e-400})", true, tiny},
        {"a string for x", R"({"t":"mousemove","x":"x"})", false, {}},
        {"a fraction for n", R"({"t":"display","n":1.5})", false, {}},
        {"an exponent for b", R"({"t":"down","b":1e2})", false, {}},
        {"a number for down", R"({"t":"key","down":1})", false, {}},
        {"a string for down", R"({"t":"key","down":"true"})", false, {}},
        {"a number for t", R"({"t":5})", false, {}},
        {"a number for text", R"({"t":"clip","text":7})", false, {}},
        {"an object for code", R"({"t":"key","code":{}})", false, {}},
        {"beyond a double", R"({"t":"move","x":1e400})", false, {}},
        {"n beyond 64 bits", R"({"t":"display","n":9223372036854775808})", false, {}},
        {"an array", R"([{"t":"display"}])", false, {}},
        {"a string", R"("display")", false, {}},
        {"text after the value", R"({"t":"display"} x)", false, {}},
        {"two values", R"({"t":"display"}{"t":"clip"})", false, {}},
        {"not JSON", "display", false, {}},
        {"empty", "", false, {}},
        {"a wrong type before a syntax error", R"({"x":"s",)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Event> e = decodeEvent(c.json);
        ASSERT_EQ(e.has_value(), c.ok) << c.json;
        if (c.ok) {
            EXPECT_TRUE(same(*e, c.want)) << c.json;
        }
    }
    // The smallest double reads as such (not as an error or a zero).
    auto small = decodeEvent(R"({"x":5e-324})");
    ASSERT_TRUE(small);
    EXPECT_GT(small->X, 0);
}

}  // namespace
}  // namespace qr::input
