// Shell output streaming: time and memory to send 16 MiB of `yes` over the
// "shell" channel of a real peer connection, against references measured in
// the same run: the same 16 MiB written straight onto a channel in 16 KiB
// messages with the same flow control, and the command's pipes alone.
//
// Two consoles: our own layer's answer mode in this process over loopback,
// and (when built with the test peers) headless Chromium in a process of
// its own, where the RSS measured is the agent's alone.
//
//   shell_stream_bench [runs]     (run inside `unshare -n` with lo up)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "shell/channel.h"
#include "shell/process.h"
#include "support/buffered_low.h"
#include "support/proc_status.h"
#include "support/rtc_pair.h"
#include "support/wait_until.h"
#include "support/watched.h"
#ifdef QR_SHELL_BENCH_CHROMIUM
#include "peers/chromium_console.h"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qr::testsupport::RssSampler;
using qr::testsupport::statusKiB;
namespace rtc = qr::rtc;
namespace shell = qr::shell;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "shell_stream_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Pair {
    qr::testsupport::RtcPair link;
    rtc::DataChannelPtr agentCh, consoleCh;
    struct Seen {
        uint64_t outBytes = 0;
        bool exited = false;
    };
    qr::testsupport::Watched<Seen> seen;
    bool countRaw = false;

    void create() {
        link.onRemoteMessage = [this](const rtc::Message& m) { onMessage(m); };
        if (auto e = link.create("shell"); !e.empty()) die(e);
        agentCh = link.agentChannel;
    }
    void onMessage(const rtc::Message& m) {
        if (countRaw) {
            seen.update([&](Seen& s) { s.outBytes += m.data.size(); });
        } else if (m.data.compare(0, 7, "{\"id\":1") == 0) {
            auto v = qr::json::parse(m.data);
            if (!v) return;
            auto* t = v->find("t");
            const uint64_t out = t && t->text() == "out" ? v->find("data")->text().size() : 0;
            const bool exit = t && t->text() == "exit";
            seen.update([&](Seen& s) {
                s.outBytes += out;
                if (exit) s.exited = true;
            });
        }
    }
    void connect() {
        std::string e = link.connect();
        if (e.empty()) consoleCh = link.remoteChannel();
        if (!e.empty() ||
            !qr::testsupport::waitUntil(
                [&] { return agentCh->readyState() == rtc::ChannelState::Open; }, 20s))
            die("the channel never opened (run inside unshare -n with lo up?) " + e);
    }
    uint64_t outBytes() const { return seen.get().outBytes; }
    template <class P>
    bool waitFor(P pred, std::chrono::seconds t) {
        return seen.waitFor(pred, t);
    }
};

struct Sample {
    double seconds;
    long rssBefore, rssPeak, rssAfter;
};

// The shell sender's flow control: a send waits while 2 MiB or more are
// queued, for the channel's low-amount signal, at most 10 s (its 200 checks
// of 50 ms), and then goes out regardless.
void waitLikeShellSender(rtc::DataChannel& ch) {
    constexpr uint64_t kHighWater = 2097152;
    if (ch.bufferedAmount() < kHighWater) return;
    qr::testsupport::waitBufferedLow(ch, kHighWater - 1, 10s);
}

// 16 MiB in 16 KiB text messages, flow-controlled as the shell sender is.
double rawChannel() {
    Pair p;
    p.countRaw = true;
    p.create();
    p.connect();
    std::string chunk(16384, 'y');
    auto start = Clock::now();
    for (int i = 0; i < 1024; ++i) {
        waitLikeShellSender(*p.agentCh);
        if (auto e = p.agentCh->sendText(chunk)) die("raw send: " + e.text());
    }
    if (!p.waitFor([](const Pair::Seen& s) { return s.outBytes >= 16777216; }, 60s))
        die("raw: not all bytes arrived");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Sample shellChannel() {
    auto dir = std::string("/tmp/qr-shell-bench-") + std::to_string(::getpid());
    auto runner = shell::newShellRunner(dir);
    Pair p;
    p.create();
    shell::setupShellChannel(p.agentCh, runner, shell::ShellGrant::Granted, nullptr);
    p.connect();
    Sample s{};
    s.rssBefore = statusKiB("VmRSS");
    RssSampler sampler;
    auto start = Clock::now();
    if (auto e = p.consoleCh->sendText(R"({"id":1,"cmd":"yes"})")) die("request: " + e.text());
    if (!p.waitFor([](const Pair::Seen& s) { return s.exited; }, 60s)) die("shell: no exit event");
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.rssPeak = sampler.stop();
    runner->waitForRequests();
    s.rssAfter = statusKiB("VmRSS");
    if (p.outBytes() != 16777216) die("shell: " + std::to_string(p.outBytes()) + " bytes arrived");
    std::string rm = "rm -rf " + dir;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return s;
}

double pipesAlone() {
    shell::RunRequest r;
    r.shell = "sh";
    r.command = "yes";
    r.timeoutSeconds = 60;
    r.send = [](std::string_view, std::string_view) { return qr::Error(); };
    r.channelOpen = [] { return true; };
    auto start = Clock::now();
    auto res = shell::runProcess(r);
    if (!res.startFailure.empty() || !res.outcome.truncated) die("pipes: unexpected outcome");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

#ifdef QR_SHELL_BENCH_CHROMIUM
// One browser for every run: a "shell" channel with the agent's handlers and
// a "raw" channel for the reference.
struct ChromiumBench {
    std::shared_ptr<shell::ShellRunner> runner;
    rtc::PeerConnectionPtr pc;
    rtc::DataChannelPtr shellCh, rawCh;
    qr::testpeer::ChromiumConsole console;
    std::string dir = std::string("/tmp/qr-shell-bench-chromium-") + std::to_string(::getpid());
    int nextId = 1;

    ChromiumBench() {
        runner = shell::newShellRunner(dir);
        auto c = rtc::makeFactory()->create({});
        if (!c) die("agent connection: " + c.error().text());
        pc = *c;
        auto a = pc->createDataChannel("shell");
        auto b = pc->createDataChannel("raw");
        if (!a || !b) die("channels");
        shellCh = *a;
        rawCh = *b;
        shell::setupShellChannel(shellCh, runner, shell::ShellGrant::Granted, nullptr);
        if (auto e = console.start(pc, {"shell", "raw"})) die("chromium: " + e.text());
        auto info = console.waitText("shell", R"({"t":"info")");
        if (!info) die(info.error().text());
    }
    ~ChromiumBench() {
        runner->waitForRequests();
        std::string rm = "rm -rf " + dir;
        if (std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    Sample shellRun() {
        int id = nextId++;
        Sample s{};
        s.rssBefore = statusKiB("VmRSS");
        RssSampler sampler;
        auto start = Clock::now();
        if (auto e =
                console.sendText("shell", R"({"id":)" + std::to_string(id) + R"(,"cmd":"yes"})"))
            die("request: " + e.text());
        auto exit = console.waitText("shell", R"({"id":)" + std::to_string(id) + R"(,"t":"exit")",
                                     std::chrono::seconds(120));
        if (!exit) die("shell: " + exit.error().text());
        s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        s.rssPeak = sampler.stop();
        runner->waitForRequests();
        s.rssAfter = statusKiB("VmRSS");
        console.peer().takeAll();
        return s;
    }

    double rawRun() {
        std::string chunk(16384, 'y');
        auto seqBase = rawSeq;
        auto start = Clock::now();
        for (int i = 0; i < 1024; ++i) {
            waitLikeShellSender(*rawCh);
            if (auto e = rawCh->sendText(chunk)) die("raw send: " + e.text());
        }
        rawSeq += 1024;
        auto last = console.peer().waitFor(
            [&](const qr::testpeer::Json& j) {
                return j.value("type", "") == "message" && j.value("label", "") == "raw" &&
                       j.value("seq", int64_t{-1}) == seqBase + 1023;
            },
            std::chrono::seconds(120), "the last raw message");
        if (!last) die("raw: " + last.error().text());
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        console.peer().takeAll();
        return t;
    }
    int64_t rawSeq = 0;
};
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int status = 0;
    std::vector<double> raw, sh, pipes;
    long peakGrowth = 0, afterGrowth = 0;
    for (int i = 0; i < runs; ++i) {
        raw.push_back(rawChannel());
        Sample s = shellChannel();
        sh.push_back(s.seconds);
        peakGrowth = std::max(peakGrowth, s.rssPeak - s.rssBefore);
        afterGrowth = std::max(afterGrowth, s.rssAfter - s.rssBefore);
        pipes.push_back(pipesAlone());
        std::printf(
            "loopback run %d: shell %.3f s, raw channel %.3f s, pipes %.3f s, RSS %ld -> peak %ld "
            "-> %ld KiB\n",
            i + 1, s.seconds, raw.back(), pipes.back(), s.rssBefore, s.rssPeak, s.rssAfter);
    }
    double msh = median(sh), mraw = median(raw), mpipe = median(pipes);
    std::printf(
        "console on our own layer (same process): 16 MiB of yes in median %.3f s (%.1f MB/s), goal "
        "< 2 s\n",
        msh, 16.777216 / msh);
    std::printf(
        "  raw 16 KiB messages on the same kind of channel: median %.3f s; shell/raw = %.2f\n",
        mraw, msh / mraw);
    std::printf("  the command's pipes alone: median %.3f s; shell/pipes = %.1f\n", mpipe,
                msh / mpipe);
    std::printf(
        "  RSS growth during a run (both ends): at most %ld KiB at the peak, %ld KiB after it\n",
        peakGrowth, afterGrowth);
    if (msh >= 2.0) status = 2;

#ifdef QR_SHELL_BENCH_CHROMIUM
    {
        ChromiumBench cb;
        std::vector<double> csh, craw;
        long cPeak = 0, cAfter = 0, first = 0, last = 0;
        for (int i = 0; i < runs; ++i) {
            craw.push_back(cb.rawRun());
            Sample s = cb.shellRun();
            csh.push_back(s.seconds);
            cPeak = std::max(cPeak, s.rssPeak - s.rssBefore);
            cAfter = std::max(cAfter, s.rssAfter - s.rssBefore);
            if (i == 0) first = s.rssBefore;
            last = s.rssAfter;
            std::printf(
                "chromium run %d: shell %.3f s, raw channel %.3f s, agent RSS %ld -> peak %ld -> "
                "%ld KiB\n",
                i + 1, s.seconds, craw.back(), s.rssBefore, s.rssPeak, s.rssAfter);
        }
        double m = median(csh), r = median(craw);
        std::printf(
            "console in headless Chromium: 16 MiB of yes in median %.3f s (%.1f MB/s), goal < 1 "
            "s\n",
            m, 16.777216 / m);
        std::printf("  raw 16 KiB messages to the same browser: median %.3f s; shell/raw = %.2f\n",
                    r, m / r);
        std::printf(
            "  agent RSS: +%ld KiB at most at a run's peak, +%ld KiB after it; %ld KiB before the "
            "first run, %ld after the last\n",
            cPeak, cAfter, first, last);
        if (m >= 1.0) status = 2;
    }
#endif
    return status;
}
