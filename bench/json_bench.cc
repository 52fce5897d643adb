// Decoding received JSON: signaling messages with signal::decodeMsg and a
// shell request with json::decode, each against nlohmann::json on the same
// bytes. Both decoders run in every iteration, in turn, so the ratio compares
// them under the same load:
//
//   decode/answer      a ~4 KiB "answer" carrying an SDP
//   decode/candidate   one ICE candidate
//   decode/zeros       1 MiB: {"type":"candidate","payload":[0,0,...]}
//   decode/strings     1 MiB: a payload of many short strings
//   decode/deep        1 MiB: a payload of arrays nested close to the depth
//                      limit, again and again
//   shell/request      a "shell" channel request, strictly decoded into its
//                      record (nlohmann: parse, then the same fields read
//                      from the tree)
//
// bytes_per_second is ours; "nlohmann_bytes_per_second" is the peer's rate and "ratio" is
// ours / nlohmann (above 1: ours is faster). The signaling peer only parses:
// ours also writes the payload back out as compact text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/json.h"
#include "shell/records.h"
#include "signal/msg.h"

namespace {

using namespace qr;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;

std::string sdpAnswer() {
    std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Gx8q\r\na=ice-pwd:Kp3bS0fQm1vJt7yZr2wXc9hN\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "4A:1D:9C:7E:22:F0:3B:81:6A:5C:D4:0E:97:B2:18:CF:60:A3:2D:E9:74:0B:C5:1F:88:36:"
        "DA:4E:B7:02:93:6C\r\n"
        "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    // Candidates gathered before the answer went out, as a browser sends them.
    for (int i = 0; sdp.size() < 3800; ++i) {
        sdp += "a=candidate:" + std::to_string(1000000000 + i * 7919) + " 1 udp " +
               std::to_string(2122260223 - i * 256) + " 192.168." + std::to_string(i % 250) + "." +
               std::to_string(1 + i % 200) + " " + std::to_string(40000 + i) +
               " typ host generation 0 network-id " + std::to_string(1 + i % 3) + "\r\n";
    }
    std::string escaped;
    json::writeString(escaped, sdp);
    return R"({"type":"answer","session":"7f3c9a1e-52b4-4d0e-9c61-0a8b2f4d3e17",)"
           R"("payload":{"type":"answer","sdp":)" +
           escaped + "}}\n";
}

std::string candidate() {
    return R"({"type":"candidate","payload":{"candidate":"candidate:842163049 1 udp 1677729535 )"
           R"(203.0.113.7 53214 typ srflx raddr 192.168.1.23 rport 53214 generation 0 ufrag Gx8q )"
           R"(network-cost 999","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"Gx8q"}})"
           "\n";
}

// {"type":"candidate","payload":[ item, item, ... ]} of about `size` bytes.
std::string hostile(std::string_view item, size_t size) {
    std::string out = R"({"type":"candidate","payload":[)";
    out += item;
    while (out.size() + item.size() + 3 < size) {
        out += ',';
        out += item;
    }
    out += "]}";
    return out;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string shellRequest() {
    return R"({"id":42,"cmd":"journalctl -u ssh --since \"10 min ago\" | tail -n 50",)"
           R"("shell":"bash",)"
           R"("timeout":60,"label":"recent ssh log"})";
}

shell::ShellReq shellFromTree(const nlohmann::json& j) {
    shell::ShellReq r;
    r.ID = j.at("id").get<int64_t>();
    if (auto it = j.find("t"); it != j.end()) r.T = it->get<std::string>();
    if (auto it = j.find("cmd"); it != j.end()) r.Command = it->get<std::string>();
    if (auto it = j.find("shell"); it != j.end()) r.Shell = it->get<std::string>();
    if (auto it = j.find("timeout"); it != j.end()) r.Timeout = it->get<int64_t>();
    if (auto it = j.find("label"); it != j.end()) r.Label = it->get<std::string>();
    return r;
}

// Runs `ours` and `peer` in turn on every iteration, `reps` calls each per
// timed block so that small inputs are not dominated by the clock. The
// benchmark's time is ours (manual time); the peer's rate and the ratio are
// counters.
template <class Ours, class Peer>
void compare(benchmark::State& state, size_t bytes, Ours ours, Peer peer) {
    const int reps = static_cast<int>(std::max<size_t>(1, 65536 / bytes));
    Clock::duration oursTotal{}, peerTotal{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i) ours();
        auto t1 = Clock::now();
        for (int i = 0; i < reps; ++i) peer();
        auto t2 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        oursTotal += t1 - t0;
        peerTotal += t2 - t1;
    }
    const double total =
        static_cast<double>(bytes) * reps * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.SetLabel(std::to_string(bytes) + " B input");
    const double peerSecs = std::chrono::duration<double>(peerTotal).count();
    state.counters["nlohmann_bytes_per_second"] = benchmark::Counter(
        total / peerSecs, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    state.counters["ratio"] = peerSecs / std::chrono::duration<double>(oursTotal).count();
}

void decodeSignal(benchmark::State& state, const std::string& text) {
    // Both must accept the input, or the figures compare an error path.
    auto first = signal::decodeMsg(text);
    if (!first) {
        state.SkipWithError(("ours refused the input: " + first.error().text()).c_str());
        return;
    }
    auto tree = nlohmann::json::parse(text, nullptr, false);
    if (!tree.is_object() || tree.value("type", "") != first->Type) {
        state.SkipWithError("nlohmann does not read the same type");
        return;
    }
    compare(
        state, text.size(),
        [&] {
            auto m = signal::decodeMsg(text);
            benchmark::DoNotOptimize(m);
        },
        [&] {
            auto j = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(j);
        });
}

void decodeShell(benchmark::State& state, const std::string& text) {
    auto first = json::decode<shell::ShellReq>(text);
    if (!first) {
        state.SkipWithError(("ours refused the input: " + first.error().text()).c_str());
        return;
    }
    if (shellFromTree(nlohmann::json::parse(text)).Command != first->Command) {
        state.SkipWithError("nlohmann does not read the same command");
        return;
    }
    compare(
        state, text.size(),
        [&] {
            auto r = json::decode<shell::ShellReq>(text);
            benchmark::DoNotOptimize(r);
        },
        [&] {
            auto r = shellFromTree(nlohmann::json::parse(text));
            benchmark::DoNotOptimize(r);
        });
}

// Registered by hand so that every input is built once, before the run.
int registerAll() {
    static const std::string answer = sdpAnswer(), cand = candidate(), zeros = hostile("0", kMiB),
                             strings = hostile(R"("ab")", kMiB),
                             // The object and the payload array take two levels.
        deep = hostile(nested(json::Reader::maxDepth - 2), kMiB), shellReq = shellRequest();
    for (auto [name, text] : {std::pair{"decode/answer", &answer},
                              {"decode/candidate", &cand},
                              {"decode/zeros", &zeros},
                              {"decode/strings", &strings},
                              {"decode/deep", &deep}})
        benchmark::RegisterBenchmark(name, decodeSignal, *text)->UseManualTime();
    benchmark::RegisterBenchmark("shell/request", decodeShell, shellReq)->UseManualTime();
    return 0;
}

const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
