// Data-channel throughput of the WebRTC layer: 16 KiB binary messages on one
// ordered reliable channel with bufferedAmount flow control, for a fixed time
// per path, measured at the receiving end. All paths run in the same process
// run, so the ratios compare like with like on a machine whose load varies:
//
//   ours -> ours          two connections of this layer in one process
//                         (offerer, answer mode), and across two processes
//                         (our offerer here, an rtc-probe sink answering),
//                         the latter with the former paths (one datagram at
//                         a time: QR_RTC_SEND_PATH=per-packet and
//                         QR_RTC_RECV_PATH=per-datagram), the batched send
//                         path alone and today's, each with both sides' CPU
//                         per MB on their control and I/O threads and the
//                         rate at which the busiest one would be saturated
//                         (the ceiling on an idle machine)
//   ours -> chromium      headless Chromium answering our offer
//   chromium -> ours
//   chromium <-> chromium two RTCPeerConnections in one page (the reference)
//   ours -> aiortc, aiortc -> ours
//
// Run inside `unshare -n` with lo up:
//   rtc_throughput_bench [SECONDS [PATHS]]   PATHS: any of ours,chromium,native,aiortc
// (the reference, native, is also measured whenever ours or chromium is).
// Goals: ours<->ours >= 200 MB/s; ours->chromium >= 2.0 x chromium<->chromium,
// chromium->ours >= 1.5 x.
#include <dirent.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "peers/peer_process.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "support/buffered_low.h"
#include "support/peer_signaling.h"
#include "support/rtc_pair.h"
#include "support/wait_until.h"

namespace {

using namespace qr;
using namespace qr::rtc;
using namespace std::chrono_literals;
using testpeer::Json;
using testpeer::PeerProcess;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 16384;
// The same flow control as the browser side of the peers: stop above 4 MiB,
// resume at 1 MiB.
constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends for `secs` with hysteresis on bufferedAmount; returns the messages
// sent.
uint64_t pumpFor(DataChannel& ch, double secs) {
    std::string msg(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) msg[i] = static_cast<char>(i * 31);
    uint64_t sent = 0;
    auto end = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    while (Clock::now() < end && ch.readyState() == ChannelState::Open) {
        if (ch.bufferedAmount() > kHigh) {
            qr::testsupport::waitBufferedLow(ch, kLow, end - Clock::now());
            continue;
        }
        if (ch.sendBinary(msg)) break;
        ++sent;
    }
    return sent;
}

// Counts what arrives, from the first to the last message.
struct Sink {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> first{0}, last{0};
    void take(size_t n) {
        int64_t now = Clock::now().time_since_epoch().count();
        int64_t zero = 0;
        first.compare_exchange_strong(zero, now);
        last = now;
        bytes += n;
    }
    double mbps() const {
        double s = seconds(Clock::duration(last - first));
        return s > 0 ? bytes / s / 1e6 : 0;
    }
};

using qr::testsupport::waitUntil;

// CPU time of a process's threads, in ns, summed by thread name
// (/proc/PID/task/*/schedstat); this process's by default.
using CpuByName = std::map<std::string, uint64_t>;
CpuByName cpuByThread(const std::string& pid = "self") {
    CpuByName out;
    std::string tasks = "/proc/" + pid + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = tasks + "/" + e->d_name;
        std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat");
        std::string name;
        uint64_t ns = 0;
        if (std::getline(comm, name) && (sched >> ns)) out[name] += ns;
    }
    closedir(d);
    return out;
}

// What one side's own threads spent on one run.
struct ThreadCpu {
    double ctlNsPerByte = 0, ioNsPerByte = 0;
    // The rate at which the busier of the two would be saturated: the
    // side's ceiling on an idle machine.
    double boundMbps() const {
        double worst = std::max(ctlNsPerByte, ioNsPerByte);
        return worst > 0 ? 1e3 / worst : 0;
    }
    void set(const CpuByName& before, const CpuByName& after, double bytes) {
        auto spent = [&](const char* name) {
            auto a = after.find(name), b = before.find(name);
            uint64_t x = a == after.end() ? 0 : a->second, y = b == before.end() ? 0 : b->second;
            return x > y ? static_cast<double>(x - y) : 0.0;
        };
        ctlNsPerByte = spent("qr-rtc-ctl") / bytes;
        ioNsPerByte = spent("qr-rtc-io") / bytes;
    }
};
struct PathCpu {
    ThreadCpu sender, receiver;
    double boundMbps() const {
        double s = sender.boundMbps(), r = receiver.boundMbps();
        return s > 0 && r > 0 ? std::min(s, r) : 0;
    }
};

double oursToOurs(double secs) {
    Sink sink;
    testsupport::RtcPair pair;
    pair.onRemoteMessage = [&](const Message& m) { sink.take(m.data.size()); };
    std::atomic<bool> open{false};
    if (auto e = pair.create("bulk"); !e.empty()) {
        fmt::print(stderr, "ours -> ours: {}\n", e);
        return 0;
    }
    auto ch = pair.agentChannel;
    ch->onOpen([&] { open = true; });
    if (auto e = pair.connect(); !e.empty()) {
        fmt::print(stderr, "ours -> ours: {}\n", e);
        return 0;
    }
    if (!waitUntil([&] { return open.load(); }, 10s)) return 0;
    uint64_t sent = pumpFor(*ch, secs);
    qr::testsupport::waitBufferedLow(*ch, 0, 10s);
    // The last packets in flight: the sink's clock stops at the last arrival.
    waitUntil([&] { return sink.bytes.load() >= sent * kSize; }, 10s);
    pair.agent->close();
    pair.remote->close();
    return sink.mbps();
}

// Our offerer here, rtc-probe in answer mode as a sink in another process.
// The sink checks the bytes and answers the totals with "ack"; the rate runs
// from the first send to that ack.
double oursToProbe(double secs, PathCpu* cpu = nullptr) {
    auto created = makeFactory()->create({});
    if (!created) return 0;
    PeerConnectionPtr pc = *created;
    std::atomic<PeerProcess*> sink{nullptr};
    PeerProcess::Options po;
    po.name = "rtc-probe";
    std::weak_ptr<PeerConnection> weak = pc;
    po.onLine = [weak](const Json& j) {
        auto p = weak.lock();
        if (!p || !j.contains("payload")) return false;
        std::string t = j.value("type", "");
        if (t == "candidate") {
            if (auto c = decodeCandidate(j["payload"].dump())) p->addRemoteCandidate(*c);
            return true;
        }
        return false;
    };
    auto proc = PeerProcess::start(
        {QR_PROBE, "--answer", "--channel", "bulk=sink", "--exit-when-done"}, po);
    if (!proc) return 0;
    sink = proc->get();
    pc->onLocalCandidate([&sink](const std::optional<IceCandidate>& c) {
        if (c && sink.load())
            sink.load()->send(
                {{"type", "candidate"}, {"payload", Json::parse(encodeCandidate(*c))}});
    });
    auto ch = *pc->createDataChannel("bulk");
    std::atomic<bool> open{false}, acked{false};
    ch->onOpen([&] { open = true; });
    ch->onMessage([&](const Message& m) {
        if (m.data == "ack") acked = true;
    });
    auto offer = *pc->createOffer();
    pc->setLocalDescription(offer);
    (*proc)->send({{"type", "offer"}, {"payload", Json::parse(encodeDescription(offer))}});
    auto answer = (*proc)->waitForType("answer", 20s);
    if (!answer) return 0;
    auto desc = decodeDescription((*answer)["payload"].dump());
    if (!desc || pc->setRemoteDescription(*desc)) return 0;
    if (!waitUntil([&] { return open.load(); }, 20s)) return 0;
    const std::string sinkPid = std::to_string((*proc)->pid());
    auto start = Clock::now();
    CpuByName cpu0 = cpuByThread(), sink0 = cpuByThread(sinkPid);
    uint64_t sent = pumpFor(*ch, secs);
    ch->sendText(fmt::format("done:{}:{}", sent, sent * kSize));
    bool gotAck = waitUntil([&] { return acked.load(); }, 60s);
    double elapsed = seconds(Clock::now() - start);
    CpuByName cpu1 = cpuByThread(), sink1 = cpuByThread(sinkPid);
    if (cpu && sent > 0) {
        double bytes = static_cast<double>(sent * kSize);
        cpu->sender.set(cpu0, cpu1, bytes);
        cpu->receiver.set(sink0, sink1, bytes);
    }
    pc->close();  // the sink exits when its channel closes
    (*proc)->waitFor([](const Json&) { return false; }, 20s, "the sink's exit");
    auto status = (*proc)->finish(10s);
    if (!gotAck) return 0;
    if (!status || *status != 0) return 0;  // the sink found a mismatch
    return sent * kSize / elapsed / 1e6;
}

// Our offerer with one "bulk" channel answered by a peer program.
struct PeerRun {
    PeerConnectionPtr pc;
    std::unique_ptr<PeerProcess> peer;
    DataChannelPtr ch;
    Sink sink;
    std::atomic<bool> open{false};

    bool start(std::vector<std::string> cmd, const char* name) {
        auto created = makeFactory()->create({});
        if (!created) return false;
        pc = *created;
        testsupport::PeerSignaling signaling(pc);
        PeerProcess::Options po;
        po.name = name;
        po.onLine = signaling.lineHandler();
        auto proc = PeerProcess::start(std::move(cmd), po);
        if (!proc) {
            fmt::print(stderr, "{}\n", proc.error().text());
            return false;
        }
        peer = std::move(*proc);
        if (!peer->waitForType("ready", 60s)) return false;
        ch = *pc->createDataChannel("bulk");
        ch->onOpen([this] { open = true; });
        ch->onMessage([this](const Message& m) { sink.take(m.data.size()); });
        peer->send({{"type", "quiet"}, {"label", "bulk"}, {"on", true}});
        if (auto e = signaling.connect(*peer, 20s)) {
            fmt::print(stderr, "{}: {}\n", name, e.text());
            return false;
        }
        return waitUntil([&] { return open.load(); }, 20s) &&
               peer->waitForType("open", "bulk", 20s).ok();
    }

    // ours -> peer: the peer's counters give the receiving rate.
    double send(double secs) {
        peer->send({{"type", "counters"}, {"reset", true}});
        peer->waitForType("counters", 10s);
        pumpFor(*ch, secs);
        qr::testsupport::waitBufferedLow(*ch, 0, 20s);
        std::this_thread::sleep_for(300ms);
        peer->send({{"type", "counters"}});
        auto c = peer->waitForType("counters", 10s);
        if (!c) return 0;
        return (*c)["channels"]["bulk"].value("mbps", 0.0);
    }

    // peer -> ours: our sink's rate.
    double receive(double secs) {
        peer->send({{"type", "send"},
                    {"label", "bulk"},
                    {"binary", true},
                    {"size", kSize},
                    {"seconds", secs}});
        peer->waitForType("sent", "bulk", std::chrono::seconds(static_cast<int>(secs) + 30));
        std::this_thread::sleep_for(300ms);
        return sink.mbps();
    }

    ~PeerRun() {
        if (pc) pc->close();
        if (peer) peer->finish();
    }
};

double chromiumNative(double secs) {
    auto proc = PeerProcess::start(
        testpeer::chromiumPeerCommand({"--bench-native", fmt::format("{}", secs)}), "chromium");
    if (!proc) {
        fmt::print(stderr, "chromium <-> chromium: {}\n", proc.error().text());
        return 0;
    }
    auto r = (*proc)->waitForType("bench", std::chrono::seconds(static_cast<int>(secs) + 60));
    if (!r) {
        fmt::print(stderr, "chromium <-> chromium: {}\n", r.error().text());
        return 0;
    }
    // null when the receiving side saw no message
    const Json& mbps = (*r)["mbps"];
    return mbps.is_number() ? mbps.get<double>() : 0;
}

// A figure, or why there is none: a path left out of PATHS is "skipped", a
// path that was run and gave nothing "failed" (its reason is on stderr).
std::string figure(bool measured, double mbps) {
    if (!measured) return fmt::format("{:>7}", "skipped");
    if (mbps <= 0) return fmt::format("{:>7}", "failed");
    return fmt::format("{:7.1f}", mbps);
}

std::string ratio(double of, double to) {
    return of > 0 && to > 0 ? fmt::format("{:.2f}", of / to) : "n/a";
}

}  // namespace

int main(int argc, char** argv) {
    double secs = argc > 1 ? std::atof(argv[1]) : 10;
    std::string paths = argc > 2 ? argv[2] : "ours,chromium,native,aiortc";
    auto want = [&](const char* p) { return paths.find(p) != std::string::npos; };
    fmt::print(
        "data channel throughput, {} B binary messages, {} s per path (MB/s = 10^6 B/s, receiver "
        "side)\n",
        kSize, secs);
    // Every ratio below is against the reference: it is measured whenever a
    // path compared with it is, whether or not PATHS names it.
    const bool ours = want("ours"), chromium = want("chromium"), aiortc = want("aiortc");
    const bool native = want("native") || ours || chromium;
    double oursIn = ours ? oursToOurs(secs) : 0;
    fmt::print("  ours -> ours, one process {}\n", figure(ours, oursIn));
    // The former paths beside today's, in the same run; the sink inherits
    // the choice: one datagram at a time each way, then the batched send
    // path alone, then both batched.
    PathCpu oldCpu, sendCpu, newCpu;
    ::setenv("QR_RTC_SEND_PATH", "per-packet", 1);
    ::setenv("QR_RTC_RECV_PATH", "per-datagram", 1);
    double oursOutOld = ours ? oursToProbe(secs, &oldCpu) : 0;
    ::unsetenv("QR_RTC_SEND_PATH");
    double oursOutSend = ours ? oursToProbe(secs, &sendCpu) : 0;
    ::unsetenv("QR_RTC_RECV_PATH");
    double oursOut = ours ? oursToProbe(secs, &newCpu) : 0;
    auto cpuText = [](const PathCpu& c) {
        return fmt::format(
            "(CPU per MB, sender: control {:.2f} ms, I/O {:.2f} ms; receiver: control {:.2f} ms, "
            "I/O {:.2f} ms; busiest thread saturated at {:.0f} MB/s)",
            c.sender.ctlNsPerByte, c.sender.ioNsPerByte, c.receiver.ctlNsPerByte,
            c.receiver.ioNsPerByte, c.boundMbps());
    };
    fmt::print("  ours -> ours, two procs   {}   per-datagram both ways      {}\n",
               figure(ours, oursOutOld), ours ? cpuText(oldCpu) : "");
    fmt::print("  ours -> ours, two procs   {}   batched send, per-datagram receive {}\n",
               figure(ours, oursOutSend), ours ? cpuText(sendCpu) : "");
    fmt::print("  ours -> ours, two procs   {}   batched both ways           {}\n",
               figure(ours, oursOut), ours ? cpuText(newCpu) : "");
    fmt::print(
        "        batched both / per-datagram both = {} (wall), {} (busiest thread's ceiling); "
        "batched receive / per-datagram receive = {} (wall), {} (receiver I/O CPU per MB)\n",
        ratio(oursOut, oursOutOld), ratio(newCpu.boundMbps(), oldCpu.boundMbps()),
        ratio(oursOut, oursOutSend),
        ratio(newCpu.receiver.ioNsPerByte, sendCpu.receiver.ioNsPerByte));
    double toChromium = 0, fromChromium = 0, toAiortc = 0, fromAiortc = 0;
    {
        PeerRun r;
        if (chromium && r.start(testpeer::chromiumPeerCommand(), "chromium")) {
            toChromium = r.send(secs);
            fromChromium = r.receive(secs);
        }
    }
    fmt::print("  ours -> chromium          {}\n", figure(chromium, toChromium));
    fmt::print("  chromium -> ours          {}\n", figure(chromium, fromChromium));
    double reference = native ? chromiumNative(secs) : 0;
    fmt::print("  chromium <-> chromium     {}   (reference)\n", figure(native, reference));
    {
        PeerRun r;
        if (aiortc && r.start(testpeer::aiortcPeerCommand(), "aiortc")) {
            toAiortc = r.send(secs);
            fromAiortc = r.receive(secs);
        }
    }
    fmt::print("  ours -> aiortc            {}\n", figure(aiortc, toAiortc));
    fmt::print("  aiortc -> ours            {}\n", figure(aiortc, fromAiortc));
    fmt::print(
        "ratios: ours->chromium / chromium<->chromium = {} (goal >= 2.0); "
        "chromium->ours / chromium<->chromium = {} (goal >= 1.5)\n",
        ratio(toChromium, reference), ratio(fromChromium, reference));
    fmt::print("        ours<->ours (two processes) / chromium<->chromium = {}\n",
               ratio(oursOut, reference));
    auto goal = [](bool measured, bool met) {
        return !measured ? "not measured" : met ? "met" : "not met";
    };
    const bool referenced = chromium && reference > 0;
    fmt::print(
        "goals: ours<->ours >= 200 MB/s: {}; ours->chromium >= 2.0x reference: {}; "
        "chromium->ours >= 1.5x reference: {}\n",
        goal(ours && oursOut > 0, oursOut >= 200),
        goal(referenced && toChromium > 0, referenced && toChromium / reference >= 2.0),
        goal(referenced && fromChromium > 0, referenced && fromChromium / reference >= 1.5));
    return 0;
}
