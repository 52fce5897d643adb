// Shell output streaming: time and memory to send 16 MiB of `yes` over the
// "shell" channel of a real peer connection (our offerer against the
// layer's answer mode, both in this process over loopback), against two
// references measured in the same run: the same 16 MiB written straight
// onto the channel in 16 KiB messages with the same flow control, and the
// command's pipes alone (no channel).
//
//   shell_stream_bench [runs]     (run inside `unshare -n` with lo up)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "rtc/peer_connection.h"
#include "shell/channel.h"
#include "shell/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rtc = qr::rtc;
namespace shell = qr::shell;

namespace {

long rssKiB(const char* key = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    while (in >> k) {
        if (k == key) {
            in >> v;
            return v;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// Samples VmRSS until stopped; keeps the highest value.
class RssSampler {
public:
    RssSampler() : thread_([this] {
              while (!stop_.load()) {
                  long r = rssKiB();
                  long m = peak_.load();
                  if (r > m) peak_.store(r);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~RssSampler() { stopNow(); }
    long stopNow() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "shell_stream_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Pair {
    rtc::PeerConnectionPtr agent, console;
    rtc::DataChannelPtr agentCh;
    std::mutex mu;
    std::condition_variable cv;
    rtc::DataChannelPtr consoleCh;
    std::atomic<uint64_t> outBytes{0};
    std::atomic<bool> exited{false};
    std::atomic<bool> agentOpen{false};
    bool countRaw = false;

    void create() {
        auto a = rtc::makeFactory()->create({});
        if (!a) die("agent connection: " + a.error().text());
        agent = *a;
        rtc::Options o;
        o.role = rtc::Role::Answerer;
        auto c = rtc::makeFactory(o)->create({});
        if (!c) die("console connection: " + c.error().text());
        console = *c;
        std::weak_ptr<rtc::PeerConnection> wa = agent, wc = console;
        agent->onLocalCandidate([wc](const std::optional<rtc::IceCandidate>& x) {
            if (auto p = wc.lock(); p && x) p->addRemoteCandidate(*x);
        });
        console->onLocalCandidate([wa](const std::optional<rtc::IceCandidate>& x) {
            if (auto p = wa.lock(); p && x) p->addRemoteCandidate(*x);
        });
        console->onDataChannel([this](rtc::DataChannelPtr ch) {
            ch->onMessage([this](const rtc::Message& m) { onMessage(m); });
            std::lock_guard lock(mu);
            consoleCh = ch;
            cv.notify_all();
        });
        auto ch = agent->createDataChannel("shell");
        if (!ch) die("channel: " + ch.error().text());
        agentCh = *ch;
    }
    void onMessage(const rtc::Message& m) {
        if (countRaw) {
            outBytes += m.data.size();
        } else if (m.data.compare(0, 7, "{\"id\":1") == 0) {
            auto v = qr::json::parse(m.data);
            if (!v) return;
            auto* t = v->find("t");
            if (t && t->text() == "out") outBytes += v->find("data")->text().size();
            if (t && t->text() == "exit") exited = true;
        } else {
            return;
        }
        cv.notify_all();
    }
    void connect() {
        auto offer = agent->createOffer();
        if (!offer) die("offer: " + offer.error().text());
        if (auto e = agent->setLocalDescription(*offer)) die(e.text());
        if (auto e = console->setRemoteDescription(*offer)) die(e.text());
        auto answer = console->createAnswer();
        if (!answer) die("answer: " + answer.error().text());
        if (auto e = console->setLocalDescription(*answer)) die(e.text());
        if (auto e = agent->setRemoteDescription(*answer)) die(e.text());
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 20s, [&] { return consoleCh && agentCh->readyState() == rtc::ChannelState::Open; }))
            die("the channel never opened (run inside unshare -n with lo up?)");
    }
    template <class P>
    bool waitFor(P pred, std::chrono::seconds t) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, t, pred);
    }
    ~Pair() {
        if (agent) agent->close();
        if (console) console->close();
    }
};

struct Sample {
    double seconds;
    long rssBefore, rssPeak, rssAfter;
};

// 16 MiB in 16 KiB text messages, flow-controlled as the shell sender is.
double rawChannel() {
    Pair p;
    p.countRaw = true;
    p.create();
    p.connect();
    std::string chunk(16384, 'y');
    auto start = Clock::now();
    for (int i = 0; i < 1024; ++i) {
        for (int k = 0; k < 200 && p.agentCh->bufferedAmount() >= 2097152; ++k) std::this_thread::sleep_for(50ms);
        if (auto e = p.agentCh->sendText(chunk)) die("raw send: " + e.text());
    }
    if (!p.waitFor([&] { return p.outBytes.load() >= 16777216; }, 60s)) die("raw: not all bytes arrived");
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
    s.rssBefore = rssKiB();
    RssSampler sampler;
    auto start = Clock::now();
    if (auto e = p.consoleCh->sendText(R"({"id":1,"cmd":"yes"})")) die("request: " + e.text());
    if (!p.waitFor([&] { return p.exited.load(); }, 60s)) die("shell: no exit event");
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.rssPeak = sampler.stopNow();
    runner->waitForRequests();
    s.rssAfter = rssKiB();
    if (p.outBytes.load() != 16777216) die("shell: " + std::to_string(p.outBytes.load()) + " bytes arrived");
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> raw, sh, pipes;
    long peakGrowth = 0, afterGrowth = 0;
    for (int i = 0; i < runs; ++i) {
        raw.push_back(rawChannel());
        Sample s = shellChannel();
        sh.push_back(s.seconds);
        peakGrowth = std::max(peakGrowth, s.rssPeak - s.rssBefore);
        afterGrowth = std::max(afterGrowth, s.rssAfter - s.rssBefore);
        pipes.push_back(pipesAlone());
        std::printf("run %d: shell %.3f s, raw channel %.3f s, pipes %.3f s, RSS %ld -> peak %ld -> %ld KiB\n", i + 1,
                    s.seconds, raw.back(), pipes.back(), s.rssBefore, s.rssPeak, s.rssAfter);
    }
    double msh = median(sh), mraw = median(raw), mpipe = median(pipes);
    std::printf("16 MiB of yes over the shell channel: median %.3f s (%.1f MB/s), goal < 2 s\n", msh,
                16.777216 / msh);
    std::printf("  reference, raw 16 KiB messages on the same channel: median %.3f s; shell/raw = %.2f\n", mraw,
                msh / mraw);
    std::printf("  reference, the command's pipes alone: median %.3f s; shell/pipes = %.2f\n", mpipe, msh / mpipe);
    std::printf("  RSS growth during a run: at most %ld KiB at the peak, %ld KiB after it (VmHWM %ld KiB)\n",
                peakGrowth, afterGrowth, rssKiB("VmHWM:"));
    return msh < 2.0 ? 0 : 2;
}
