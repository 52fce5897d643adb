// File channel throughput: upload and pull of a 1 GiB file over loopback, as
// ratios to the raw data-channel throughput of the same peers measured in
// the same run (16 KiB binary messages, the browsers' flow control: stop
// above 4 MiB queued, resume at 1 MiB), and the agent's peak RSS.
//
// Every rate is taken at the receiving end, from its first message to its
// last: an upload from the agent's "file: receiving" line to its "file:
// received" line, a pull from the viewer's "begin" to its "end".
//
// Viewers: our own layer in answer mode in this process (the RSS then holds
// both sides), and headless Chromium in a process of its own (the RSS is the
// agent's alone); Chromium <-> Chromium raw is printed as the native
// reference.
//
//   file_transfer_bench [MiB [VIEWERS [ROUNDS]]]   VIEWERS: any of ours,chromium
//
// Each figure is the best of ROUNDS (default 2) runs of every phase.
//
// Run inside `unshare -n` with lo up. Goals: file transfer >= 90 % of the raw
// channel (a pull >= 95 %), >= 100 MB/s between our own peers, agent RSS < 64 MiB.
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "files/channel.h"
#include "files/file_msg.h"
#include "files/file_xfer.h"
#include "json/record.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "support/buffered_low.h"
#include "support/proc_status.h"
#include "support/wait_until.h"
#ifdef QR_FILES_BENCH_CHROMIUM
#include "peers/chromium_console.h"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qr::testsupport::RssSampler;
using qr::testsupport::statusKiB;
namespace rtc = qr::rtc;
namespace files = qr::files;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMsg = 16384;
constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "file_transfer_bench: {}\n", why);
    std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Arrival times and byte counts of one receiving end.
struct Span {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> first{0}, last{0};
    void mark(size_t n = 0) {
        int64_t now = Clock::now().time_since_epoch().count();
        int64_t zero = 0;
        first.compare_exchange_strong(zero, now);
        last = now;
        bytes += n;
    }
    void clear() {
        bytes = 0;
        first = 0;
        last = 0;
    }
    double mbps(uint64_t payload) const {
        double s = seconds(Clock::duration(last - first));
        return s > 0 ? payload / s / 1e6 : 0;
    }
};

using qr::testsupport::waitUntil;

// Sends `total` bytes in 16 KiB binary messages with hysteresis.
void pump(rtc::DataChannel& ch, uint64_t total) {
    std::string msg(kMsg, '\0');
    for (size_t i = 0; i < kMsg; ++i) msg[i] = static_cast<char>(i * 31 + 7);
    for (uint64_t sent = 0; sent < total; sent += kMsg) {
        if (ch.bufferedAmount() > kHigh) qr::testsupport::waitBufferedLow(ch, kLow, 60s);
        if (ch.sendBinary(msg)) die("send failed");
    }
}

// The agent's log lines that bound an upload.
class UploadSpan {
  public:
    UploadSpan()
        : capture_([this](std::string_view l) {
              if (l.starts_with("file: receiving")) span.mark();
              if (l.starts_with("file: received")) {
                  span.mark();
                  done = true;
              }
          }) {}
    Span span;
    std::atomic<bool> done{false};

  private:
    qr::log::Capture capture_;
};

struct Figures {
    double rawIn = 0, upload = 0, rawOut = 0, pull = 0;
    long rssBase = 0, rssUpload = 0, rssPull = 0;
};

void print(const char* viewer, const Figures& f) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    fmt::print("  {}:\n", viewer);
    fmt::print("    raw viewer -> agent {:7.1f} MB/s   upload {:7.1f} MB/s   ratio {:.2f}\n",
               f.rawIn, f.upload, ratio(f.upload, f.rawIn));
    fmt::print("    raw agent -> viewer {:7.1f} MB/s   pull   {:7.1f} MB/s   ratio {:.2f}\n",
               f.rawOut, f.pull, ratio(f.pull, f.rawOut));
    fmt::print(
        "    RSS: before {:.1f} MiB, peak during upload {:.1f} MiB, during pull {:.1f} MiB\n",
        f.rssBase / 1024.0, f.rssUpload / 1024.0, f.rssPull / 1024.0);
}

struct Dirs {
    std::string root, recv, pull, pullFile;
    uint64_t size;
    explicit Dirs(uint64_t bytes) : size(bytes) {
        char tmpl[] = "/tmp/qr-files-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) die("mkdtemp");
        root = tmpl;
        recv = root + "/recv";
        pull = root + "/pull";
        fs::create_directories(pull);
        pullFile = pull + "/big.bin";
        std::ofstream out(pullFile, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 251);
        for (uint64_t n = 0; n < bytes; n += block.size()) out << block;
    }
    ~Dirs() { fs::remove_all(root); }
    std::string endText() const {
        return qr::json::encode(files::FileMsg{"end", "big.bin", "", 0, ""});
    }
};

// ---- our own layer as the viewer, in this process ----

Figures oursViewer(const Dirs& d) {
    Figures f;
    auto fx = files::newFileXfer(d.recv, d.pull);
    auto a = rtc::makeFactory()->create({});
    rtc::Options ao;
    ao.role = rtc::Role::Answerer;
    auto v = rtc::makeFactory(ao)->create({});
    if (!a || !v) die("connections");
    rtc::PeerConnectionPtr agent = *a, viewer = *v;
    agent->onLocalCandidate([viewer](const std::optional<rtc::IceCandidate>& c) {
        if (c) viewer->addRemoteCandidate(*c);
    });
    viewer->onLocalCandidate([agent](const std::optional<rtc::IceCandidate>& c) {
        if (c) agent->addRemoteCandidate(*c);
    });
    Span agentBulk, viewerBulk, viewerFile;
    std::atomic<bool> pullEnded{false}, acked{false};
    std::mutex mu;
    rtc::DataChannelPtr vFile, vBulk;
    const std::string endText = d.endText();
    viewer->onDataChannel([&](rtc::DataChannelPtr ch) {
        bool isFile = ch->label() == "file";
        ch->onMessage([&, isFile](const rtc::Message& m) {
            if (!isFile) return viewerBulk.mark(m.data.size());
            viewerFile.mark(m.data.size());
            if (!m.binary && m.data == endText) pullEnded = true;
            if (!m.binary && m.data == R"({"t":"put-ack"})") acked = true;
        });
        std::lock_guard lock(mu);
        (isFile ? vFile : vBulk) = ch;
    });
    auto fileCh = agent->createDataChannel("file");
    auto bulkCh = agent->createDataChannel("bulk");
    if (!fileCh || !bulkCh) die("channels");
    files::setupFileChannel(*fileCh, fx, nullptr);
    (*bulkCh)->onMessage([&](const rtc::Message& m) { agentBulk.mark(m.data.size()); });
    auto offer = agent->createOffer();
    if (!offer || agent->setLocalDescription(*offer) || viewer->setRemoteDescription(*offer))
        die("offer");
    auto answer = viewer->createAnswer();
    if (!answer || viewer->setLocalDescription(*answer) || agent->setRemoteDescription(*answer))
        die("answer");
    if (!waitUntil(
            [&] {
                std::lock_guard lock(mu);
                return vFile && vBulk && vBulk->readyState() == rtc::ChannelState::Open &&
                       (*bulkCh)->readyState() == rtc::ChannelState::Open;
            },
            20s))
        die("channels never opened");
    f.rssBase = statusKiB("VmRSS");

    pump(*vBulk, d.size);
    if (!waitUntil([&] { return agentBulk.bytes >= d.size; }, 120s)) die("raw in");
    f.rawIn = agentBulk.mbps(d.size);

    {
        RssSampler rss;
        UploadSpan up;
        vFile->sendText(qr::json::encode(
            files::FileMsg{"put", "up.bin", "", static_cast<int64_t>(d.size), ""}));
        pump(*vFile, d.size);
        vFile->sendText(R"({"t":"end"})");
        if (!waitUntil([&] { return acked.load(); }, 300s)) die("upload");
        f.upload = up.span.mbps(d.size);
        f.rssUpload = rss.stop();
        if (fs::file_size(d.recv + "/up.bin") != d.size) die("upload size");
        fs::remove(d.recv + "/up.bin");
    }

    pump(**bulkCh, d.size);
    if (!waitUntil([&] { return viewerBulk.bytes >= d.size; }, 120s)) die("raw out");
    f.rawOut = viewerBulk.mbps(d.size);

    {
        RssSampler rss;
        viewerFile.clear();
        vFile->sendText(qr::json::encode(files::FileMsg{"get", "", d.pullFile, 0, ""}));
        if (!waitUntil([&] { return pullEnded.load(); }, 300s)) die("pull");
        f.pull = viewerFile.mbps(d.size);
        f.rssPull = rss.stop();
    }
    agent->close();
    viewer->close();
    fx->waitForPulls();
    return f;
}

#ifdef QR_FILES_BENCH_CHROMIUM
// ---- headless Chromium as the viewer ----

using Json = qr::testpeer::Json;

// Polls the browser's counters until `label` has received `bytes`.
Json waitCounters(qr::testpeer::PeerProcess& peer, const std::string& label, uint64_t bytes) {
    auto end = Clock::now() + 300s;
    while (Clock::now() < end) {
        peer.send({{"type", "counters"}});
        auto c = peer.waitForType("counters", 10s);
        if (!c) die("counters: " + c.error().text());
        Json ch = (*c)["channels"][label];
        if (ch.value("bytes", uint64_t{0}) >= bytes) return ch;
        std::this_thread::sleep_for(50ms);
    }
    die("the browser never got " + std::to_string(bytes) + " bytes on " + label);
}

Figures chromiumViewer(const Dirs& d) {
    Figures f;
    auto fx = files::newFileXfer(d.recv, d.pull);
    auto created = rtc::makeFactory()->create({});
    if (!created) die("connection");
    rtc::PeerConnectionPtr pc = *created;
    auto fileCh = pc->createDataChannel("file");
    auto bulkCh = pc->createDataChannel("bulk");
    if (!fileCh || !bulkCh) die("channels");
    files::setupFileChannel(*fileCh, fx, nullptr);
    Span agentBulk;
    (*bulkCh)->onMessage([&](const rtc::Message& m) { agentBulk.mark(m.data.size()); });
    qr::testpeer::ChromiumConsole viewer;
    if (auto e = viewer.start(pc, {"file", "bulk"})) die("chromium: " + e.text());
    auto& peer = viewer.peer();
    peer.send({{"type", "quiet"}, {"label", "*"}, {"on", true}});
    const uint64_t count = d.size / kMsg;
    f.rssBase = statusKiB("VmRSS");

    peer.send(
        {{"type", "send"}, {"label", "bulk"}, {"binary", true}, {"size", kMsg}, {"count", count}});
    if (!waitUntil([&] { return agentBulk.bytes >= d.size; }, 300s)) die("raw in");
    f.rawIn = agentBulk.mbps(d.size);
    peer.waitForType("sent", "bulk", 30s);

    {
        RssSampler rss;
        UploadSpan up;
        peer.send({{"type", "send"},
                   {"label", "file"},
                   {"text", qr::json::encode(files::FileMsg{"put", "up.bin", "",
                                                            static_cast<int64_t>(d.size), ""})}});
        peer.send({{"type", "send"},
                   {"label", "file"},
                   {"binary", true},
                   {"size", kMsg},
                   {"count", count}});
        peer.send({{"type", "send"}, {"label", "file"}, {"text", R"({"t":"end"})"}});
        if (!waitUntil([&] { return up.done.load(); }, 300s)) die("upload");
        f.upload = up.span.mbps(d.size);
        f.rssUpload = rss.stop();
        fs::remove(d.recv + "/up.bin");
    }

    peer.send({{"type", "counters"}, {"reset", true}});
    peer.waitForType("counters", 10s);
    pump(**bulkCh, d.size);
    f.rawOut = waitCounters(peer, "bulk", d.size).value("mbps", 0.0);

    {
        peer.send({{"type", "counters"}, {"reset", true}});
        peer.waitForType("counters", 10s);
        RssSampler rss;
        peer.send({{"type", "send"},
                   {"label", "file"},
                   {"text", qr::json::encode(files::FileMsg{"get", "", d.pullFile, 0, ""})}});
        std::string begin = qr::json::encode(
            files::FileMsg{"begin", "big.bin", "", static_cast<int64_t>(d.size), ""});
        Json c = waitCounters(peer, "file", d.size + begin.size() + d.endText().size());
        f.pull = c.value("mbps", 0.0);
        f.rssPull = rss.stop();
    }
    pc->close();
    fx->waitForPulls();
    return f;
}

// The browser's own channel between two of its connections in one page: the
// native reference for the raw figures above.
double chromiumNative() {
    auto proc = qr::testpeer::PeerProcess::start(
        qr::testpeer::chromiumPeerCommand({"--bench-native", "10"}), "chromium");
    if (!proc) return 0;
    auto r = (*proc)->waitForType("bench", 90s);
    return r ? r->value("mbps", 0.0) : 0;
}
#endif

// The best rate of each kind over the rounds (the machine's load varies from
// one phase to the next), and the highest RSS.
Figures best(const Figures& a, const Figures& b) {
    Figures f;
    f.rawIn = std::max(a.rawIn, b.rawIn);
    f.upload = std::max(a.upload, b.upload);
    f.rawOut = std::max(a.rawOut, b.rawOut);
    f.pull = std::max(a.pull, b.pull);
    f.rssBase = std::max(a.rssBase, b.rssBase);
    f.rssUpload = std::max(a.rssUpload, b.rssUpload);
    f.rssPull = std::max(a.rssPull, b.rssPull);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    std::string viewers = argc > 2 ? argv[2] : "ours,chromium";
    int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    Dirs d(mib << 20);
    fmt::print(
        "file channel: {} MiB file, 16 KiB messages, {} rounds (MB/s = 10^6 B/s, receiver side)\n",
        mib, rounds);
    Figures ours, chromium;
    if (viewers.find("ours") != std::string::npos) {
        for (int i = 0; i < rounds; ++i) {
            Figures r = oursViewer(d);
            print(fmt::format("round {}: ours <-> ours, one process (RSS of both sides)", i + 1)
                      .c_str(),
                  r);
            ours = best(ours, r);
        }
    }
#ifdef QR_FILES_BENCH_CHROMIUM
    if (viewers.find("chromium") != std::string::npos) {
        for (int i = 0; i < rounds; ++i) {
            Figures r = chromiumViewer(d);
            print(
                fmt::format("round {}: ours <-> chromium (RSS of the agent alone)", i + 1).c_str(),
                r);
            chromium = best(chromium, r);
        }
        fmt::print("  chromium <-> chromium raw, 10 s (native reference): {:.1f} MB/s\n",
                   chromiumNative());
    }
#endif
    if (ours.rawIn > 0) print("best of the rounds: ours <-> ours", ours);
    if (chromium.rawIn > 0) print("best of the rounds: ours <-> chromium", chromium);
    auto met = [](bool b) { return b ? "met" : "not met"; };
    if (ours.rawIn > 0) {
        double worst = std::min(ours.upload / ours.rawIn, ours.pull / ours.rawOut);
        fmt::print("goals, ours<->ours: >= 90 % of raw: {} ({:.0f} %); >= 100 MB/s: {}\n",
                   met(worst >= 0.9), worst * 100, met(std::min(ours.upload, ours.pull) >= 100));
        double pull = ours.pull / ours.rawOut;
        fmt::print("        pull >= 0.95 x raw agent -> viewer: {} ({:.2f} x)\n", met(pull >= 0.95),
                   pull);
    }
    if (chromium.rawIn > 0) {
        double worst = std::min(chromium.upload / chromium.rawIn, chromium.pull / chromium.rawOut);
        long rss = std::max(chromium.rssUpload, chromium.rssPull);
        fmt::print(
            "goals, ours<->chromium: >= 90 % of raw: {} ({:.0f} %); agent RSS < 64 MiB: {} ({:.1f} "
            "MiB)\n",
            met(worst >= 0.9), worst * 100, met(rss < 64 * 1024), rss / 1024.0);
        double pull = chromium.pull / chromium.rawOut;
        fmt::print("        pull >= 0.95 x raw agent -> viewer: {} ({:.2f} x)\n", met(pull >= 0.95),
                   pull);
    }
    return 0;
}
