// The console as an operator meets it, in a real browser against the real
// agent and server: a flood of shell output, the layout at two window
// sizes (screenshots kept in the build tree), the translated refusal, the
// pointer in every picture mode, Ctrl+Alt+Del from the send-key menu, and
// several files uploaded from one choice, one of them cancelled.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <thread>

#include "console_fixture.h"
#include "x_probe.h"

namespace qr::e2e {
namespace {

// The X server's (evdev) key codes.
constexpr int kControlL = 37, kAltL = 64, kDelete = 119;

std::string sha256Hex(const std::string& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

class Product : public Console {
  protected:
    // The n-th (from 0) step of this name, once the browser printed it.
    Json waitNthStep(const std::string& name, size_t n, std::chrono::milliseconds timeout = 120s) {
        const std::string needle = "{\"step\":\"" + name + "\"";
        bool seen = browser_->waitFor(
            Output::Out,
            [&](const std::string& text) {
                size_t count = 0;
                for (size_t at = text.find(needle); at != std::string::npos;
                     at = text.find(needle, at + 1))
                    ++count;
                return count > n;
            },
            timeout);
        if (!seen) return nullptr;
        size_t count = 0;
        for (const Json& step : steps())
            if (step.is_object() && step.value("step", "") == name && count++ == n) return step;
        return nullptr;
    }
};

// The agent moves 16 MiB of shell output to the page within this; an agent
// built with AddressSanitizer does the same work about three times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFloodExitMs = 45000;
#else
constexpr int kFloodExitMs = 15000;
#endif

TEST_F(Product, ShellFloodKeepsThePageAwake) {
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser({"flood", code});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 2u) << detail();
    const Json& flood = steps[0];
    ASSERT_FALSE(flood["exitMs"].is_null()) << "the exit line never came\n" << detail();
    EXPECT_LE(flood["exitMs"].get<int>(), kFloodExitMs) << flood.dump();
    EXPECT_LE(flood["maxEvalMs"].get<int>(), 2000) << flood.dump();
    EXPECT_GT(flood["evals"].get<int>(), 1) << flood.dump();
    // Bounded scroll-back, the earlier output dropped and said so, the whole
    // output (16 MiB, the agent's cap) still there to save.
    EXPECT_LE(flood["lines"].get<int>(), 10000) << flood.dump();
    EXPECT_LE(flood["chars"].get<int>(), 4 * 1024 * 1024) << flood.dump();
    EXPECT_GT(flood["droppedLines"].get<int>(), 1000000) << flood.dump();
    EXPECT_TRUE(flood["fullKept"].get<bool>()) << flood.dump();
    const std::string note = flood["note"];
    EXPECT_NE(note.find("earlier output dropped"), std::string::npos) << note;
    EXPECT_NE(note.find("save full output"), std::string::npos) << note;
    const std::string tail = flood["tail"];
    EXPECT_NE(tail.find("[#1 exit "), std::string::npos) << tail;
    EXPECT_NE(tail.find("output over the limit of 16777216 bytes"), std::string::npos) << tail;
    EXPECT_TRUE(flood["atBottom"].get<bool>()) << flood.dump();
    ASSERT_EQ(flood["exits"].size(), 1u) << flood.dump();
    std::cout << "20 MB of output: exit shown after " << flood["exitMs"] << " ms, slowest of "
              << flood["evals"] << " page evaluations " << flood["maxEvalMs"] << " ms\n";
}

// Every box inside the window, nothing to scroll.
void expectFits(const Json& g, const std::string& what) {
    const int w = g["viewport"][0], h = g["viewport"][1];
    EXPECT_LE(g["scroll"][0].get<int>(), w) << what << g.dump();
    EXPECT_LE(g["scroll"][1].get<int>(), h) << what << g.dump();
    ASSERT_TRUE(g["picture"].is_object()) << what << g.dump();
    EXPECT_GE(g["picture"]["left"].get<double>(), 0) << what;
    EXPECT_LE(g["picture"]["bottom"].get<double>(), h) << what;
    EXPECT_GT(g["picture"]["width"].get<double>(), w / 2) << what << g.dump();
    if (g["side"].is_object()) {
        EXPECT_LE(g["picture"]["right"].get<double>(), g["side"]["left"].get<double>() + 0.5)
            << what << g.dump();
        EXPECT_LE(g["side"]["right"].get<double>(), w + 0.5) << what;
        ASSERT_EQ(g["headings"].size(), 4u) << what << g.dump();
        for (const Json& head : g["headings"]) {
            EXPECT_TRUE(head["visible"].get<bool>()) << what << head.dump();
            EXPECT_LE(head["bottom"].get<double>(), h) << what << head.dump();
        }
    }
}

TEST_F(Product, LayoutAtTwoSizesAndTheRefusalTranslated) {
    const fs::path shots = fs::path(QR_E2E_ARTEFACTS);
    fs::create_directories(shots);
    for (const char* f :
         {"console-1280x720.png", "console-1920x1080.png", "console-zh-1280x720.png"})
        fs::remove(shots / f);
    // No -pull-dir: pulling is refused.
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser({"layout", code}, {{"QR_E2E_SHOTS", shots.string()}});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 2u) << detail();
    const Json& l = steps[0];
    expectFits(l["small"], "1280x720: ");
    expectFits(l["large"], "1920x1080: ");
    expectFits(l["zh"], "1280x720 in Chinese: ");
    EXPECT_TRUE(l["folded"]["side"].is_null()) << l["folded"].dump();
    EXPECT_GT(l["folded"]["picture"]["width"].get<double>(),
              l["large"]["picture"]["width"].get<double>())
        << l.dump();
    EXPECT_EQ(l["small"]["caps"][0][0], "control");
    EXPECT_EQ(l["small"]["caps"][0][1], "control: granted by the remote machine");
    EXPECT_EQ(l["small"]["timeoutLabel"], "time-out (s)");
    EXPECT_EQ(l["refusal"]["text"],
              "pulling is not enabled on the remote machine (it needs the -pull-dir option)");
    EXPECT_EQ(l["refusal"]["title"], "拉取未启用(需在被控端配置 -pull-dir)");
    // The figures of a JPEG session over loopback.
    EXPECT_EQ(l["figures"]["codec"], "jpeg") << l["figures"].dump();
    EXPECT_EQ(l["figures"]["candidate"], "host") << l["figures"].dump();
    EXPECT_EQ(l["figures"]["width"], 1600) << l["figures"].dump();
    EXPECT_GT(l["figures"]["bitrate"].get<double>(), 0) << l["figures"].dump();
    for (const char* label :
         {"codec", "resolution", "fps", "bitrate", "round trip", "packets lost", "direct (host)"})
        EXPECT_NE(l["overlay"].get<std::string>().find(label), std::string::npos) << label;
    EXPECT_EQ(l["lang"], "zh-CN");
    // Rows already shown follow the switch: the agent's own text again.
    EXPECT_EQ(l["refusalZh"], "拉取未启用(需在被控端配置 -pull-dir)");
    EXPECT_EQ(l["zh"]["caps"][0][0], "控制");
    EXPECT_EQ(l["zh"]["timeoutLabel"], "超时(秒)");
    EXPECT_EQ(l["zh"]["status"].get<std::string>().rfind("已连接", 0), 0u) << l["zh"].dump();
    for (const char* f :
         {"console-1280x720.png", "console-1920x1080.png", "console-zh-1280x720.png"}) {
        EXPECT_TRUE(fs::exists(shots / f)) << f;
        if (fs::exists(shots / f)) {
            EXPECT_GT(fs::file_size(shots / f), 10000u) << f;
        }
    }
    std::cout << "screenshots in " << shots << "\n";
}

TEST_F(Product, PointerLandsOnTheSamePixelInEveryMode) {
    XProbe probe(desk_.server.name());
    ASSERT_TRUE(probe.ok());
    constexpr int kX = 300, kY = 230;  // on display 1 (1920x1080, sent as 1600x900)
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser(
        {"pointer", code, std::to_string((kX + 0.5) / 1920), std::to_string((kY + 0.5) / 1080)});
    SKIP_WITHOUT_PEER_SESSION();
    const char* modes[] = {"fit", "actual", "full"};
    for (size_t i = 0; i < 3; ++i) {
        Json moved = waitNthStep("moved", i);
        ASSERT_FALSE(moved.is_null()) << modes[i] << "\n" << detail();
        EXPECT_EQ(moved["mode"], modes[i]);
        if (i == 2) {
            EXPECT_TRUE(moved["full"].get<bool>()) << moved.dump();
            // Chromium has the Keyboard Lock API: in full screen the keys
            // the browser keeps for itself go to the page.
            EXPECT_TRUE(moved["keyboardLocked"].get<bool>()) << moved.dump();
        }
        auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<std::pair<int, int>> at = probe.pointer();
        while (at && (std::abs(at->first - kX) > 1 || std::abs(at->second - kY) > 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            at = probe.pointer();
        }
        ASSERT_TRUE(at);
        EXPECT_NEAR(at->first, kX, 1) << modes[i] << " " << moved.dump();
        EXPECT_NEAR(at->second, kY, 1) << modes[i] << " " << moved.dump();
        // Away again, so that the next mode has to bring it back.
        ASSERT_TRUE(runTool({"xdotool", "mousemove", "5", "5"}));
        ASSERT_TRUE(browser_->write("next\n"));
    }
    auto steps = finish();
    EXPECT_EQ(steps.back().value("step", ""), "left") << detail();
}

TEST_F(Product, CtrlAltDelFromTheMenuReachesTheDesktop) {
    XProbe probe(desk_.server.name());
    ASSERT_TRUE(probe.ok());
    probe.keyRepeatOff();
    KeyRecorder keys(desk_.server.name());
    ASSERT_TRUE(keys.ready());
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser({"keys", code});
    SKIP_WITHOUT_PEER_SESSION();
    ASSERT_FALSE(waitNthStep("ready", 0).is_null()) << detail();
    ASSERT_TRUE(browser_->write("send\n"));
    struct Want {
        bool press;
        int keycode;
    };
    const Want want[] = {{true, kControlL}, {true, kAltL},  {true, kDelete},
                         {false, kDelete},  {false, kAltL}, {false, kControlL}};
    for (size_t i = 0; i < std::size(want); ++i) {
        auto seen = keys.next(60s);
        ASSERT_TRUE(seen) << "key event " << i << " did not come\n" << detail();
        EXPECT_EQ(seen->press, want[i].press) << "event " << i;
        EXPECT_EQ(seen->keycode, want[i].keycode) << "event " << i;
        // Delete goes down while Control and Alt are held: the combination.
        if (want[i].keycode == kDelete && want[i].press) {
            EXPECT_TRUE(seen->state & KeyRecorder::kControl) << seen->state;
            EXPECT_TRUE(seen->state & KeyRecorder::kAlt) << seen->state;
        }
    }
    EXPECT_FALSE(keys.next(200ms)) << "more key events than sent";
    ASSERT_TRUE(browser_->write("leave\n"));
    auto steps = finish();
    ASSERT_EQ(steps.size(), 3u) << detail();
    EXPECT_EQ(steps[1]["sent"], Json::array({"ctrl-alt-del"}));
}

TEST_F(Product, SeveralFilesQueuedFromOneChoice) {
    const fs::path recv = fs::path(home_.path()) / "recv";
    std::string code =
        startAgent({"-codec", "jpeg", "-consent", "allow", "-recv-dir", recv.string()});
    ASSERT_FALSE(code.empty());
    startBrowser({"uploads", code});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 2u) << detail();
    const Json& u = steps[0];
    EXPECT_EQ(u["stats"]["uploaded"], 3) << u.dump();
    EXPECT_EQ(u["stats"]["cancelled"], 1) << u.dump();
    // One at a time: when the rows came, at most the first had started.
    ASSERT_EQ(u["queued"].size(), 4u) << u.dump();
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(u["queued"][i], "queued") << u.dump();
    ASSERT_EQ(u["files"].size(), 4u);
    for (const Json& f : u["files"]) {
        const fs::path stored = recv / f["name"].get<std::string>();
        if (f["name"] == "cancelled.bin") {
            EXPECT_FALSE(fs::exists(stored)) << stored;
        } else {
            EXPECT_EQ(sha256Hex(slurp(stored)), f["sha256"]) << stored;
        }
    }
    ASSERT_EQ(u["records"].size(), 4u) << u.dump();
    for (const Json& r : u["records"])
        EXPECT_EQ(r["state"], r["name"] == "cancelled.bin" ? "cancelled" : "done") << r.dump();
    std::string all;
    for (const Json& t : u["texts"]) all += t.get<std::string>() + "\n";
    for (const char* part : {"first.bin", "second.txt", "third.bin", "8.0 MiB", "400 KiB",
                             "stored in the receive directory", "cancelled"})
        EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
}

}  // namespace
}  // namespace qr::e2e
