// rtc-probe: a command-line peer over the WebRTC layer, for debugging, the
// benchmark and test harnesses. See usage() for the protocol.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "tools/rtc_probe/access_units.h"
#include "tools/rtc_probe/video_sender.h"

namespace {

using namespace qr;
using namespace qr::rtc;
using Clock = std::chrono::steady_clock;

const char kUsage[] = R"(usage: rtc-probe [options]

Offerer (default): writes the offer and each local candidate to stdout, one
JSON line each: {"type":"offer","payload":{"type":"offer","sdp":...}} and
{"type":"candidate","payload":{"candidate":...,"sdpMid":"0","sdpMLineIndex":0,
"usernameFragment":null}}; reads {"type":"answer","payload":...} and
{"type":"candidate","payload":...} lines on stdin. With --answer the roles of
"offer" and "answer" swap (test-only answer mode: it answers another probe).
A line {"type":"close"} on stdin, or the end of stdin, closes and exits.
With --video, a line {"type":"stats"} logs the "video samples=" line (below)
at once, with what is known so far.

Candidates are written as gathering finds them, so candidate lines may come
before the offer (or answer) line, as they do from the agent: a script that
relays them to a peer that needs the description first (a browser) must hold
them until it has passed the description on. Candidates read on stdin before
the remote description are held in the same way.

Every line on stderr starts with the local date and time, then the text:
  2026/01/31 12:00:00 state connected
The texts are
  state <name>        new, connecting, connected, disconnected, failed, closed
  open <label> / close <label>
  sink <label> bytes=<n> messages=<n> seconds=<s> MBps=<rate>
  sent <label> bytes=<n> messages=<n> seconds=<s> MBps=<rate> waits=<n>
       maxBuffered=<bytes>   (waits: pauses at the high-water mark;
       maxBuffered: the largest bufferedAmount seen after a send)
  bad input: <why>: <line>   a stdin line that was refused (not JSON, no
                      "type", an unknown type, a payload that does not
                      decode, a description or candidate the connection
                      refused); the probe goes on, and exits with status 1
and other lines are diagnostics.

Exit status: 0, or 1 when a sink saw a mismatch, a stdin line was refused or
the connection could not be set up; 2 for bad options.

Options:
  --ice URL[,USER,CREDENTIAL]  an ICE server (repeatable)
  --relay-only                 use TURN relay candidates only (test switch)
  --channel LABEL[=MODE]       an offered channel (repeatable); MODE is
                               echo (default), sink, or send:COUNT:SIZE
                               (COUNT binary messages of SIZE bytes, byte i
                               being i*31 mod 256, then the text message
                               "done:<messages>:<bytes>", answered "ack"); a
                               sink checks the bytes and the totals, and the
                               probe exits with status 1 on a mismatch or a
                               close before "done"; in --answer mode the
                               modes apply to the channels the offerer opens
  --duration SECONDS           send mode: send for this long instead of COUNT
  --high-water BYTES           send mode: wait for the channel's
                               bufferedAmount to fall to BYTES before the
                               next message when it is above (default
                               1048576). It bounds the channel's own queue
                               only: the SCTP send buffer (512 KiB) behind it
                               keeps the link busy, so throughput on
                               loopback is the same from 0 up
  --video FILE                 add the H.264 video track to the offer and,
                               once connected, write FILE's access units as
                               samples (FILE is Annex B with an access unit
                               delimiter, 00 00 00 01 09, before each unit,
                               as ffmpeg -bsf:v h264_metadata=aud=insert
                               -f h264 writes it)
  --fps N                      video: samples per second (default 30)
  --loop                       video: start again after the last unit
  --log-samples                video: log each sample as it is written
  --exit-when-done             exit once every sender has its "ack" and every
                               sink's channel has closed (and the video file
                               has been sent, one second after its last unit)
  --help                       this text

Video lines on stderr:
  video pt=<type> units=<n> fps=<n>      once connected: the payload type
                                         the answer bound the track to
  sample <index> ms=<time>               --log-samples: sample <index>
                                         (from 0, counting on across loops)
                                         written at <time>, wall-clock ms
                                         since the epoch
  video samples=<n> packets=<n> bytes=<n> lost=<n> nacks=<n>
        nacked=<n> retransmitted=<n> plis=<n> firs=<n> rtt_ms=<ms>
        send_failures=<n>                at the end and on "stats": the
                                         samples written,
                                         the RTP packets and payload bytes
                                         sent, and what the peer's RTCP
                                         said: packets lost, NACK packets
                                         and the packets they asked for,
                                         packets sent again, PLI and FIR
                                         requests (ignored), round trip
  video: <error>                         a write failed (e.g. the answer
                                         has no H.264 with
                                         packetization-mode=1); the video
                                         stops and the exit status is 1
In --answer mode the RTP and RTCP packets received are counted:
  media rtp=<n> rtcp=<n> bytes=<n>       at the end, when any came
)";

struct ChannelPlan {
    std::string label;
    std::string mode = "echo";
    uint64_t count = 0;
    size_t size = 0;
};

struct Args {
    std::vector<IceServer> ice;
    bool relayOnly = false;
    bool answer = false;
    std::vector<ChannelPlan> channels;
    double duration = 0;
    uint64_t highWater = 1 << 20;
    bool exitWhenDone = false;
    std::string videoFile;
    double fps = 30;
    bool loop = false;
    bool logSamples = false;
};

bool parseArgs(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (s == "--help" || s == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (s == "--ice") {
            const char* v = next();
            if (!v) return false;
            IceServer srv;
            std::string val = v;
            size_t c1 = val.find(',');
            if (c1 == std::string::npos) {
                srv.urls.push_back(val);
            } else {
                srv.urls.push_back(val.substr(0, c1));
                size_t c2 = val.find(',', c1 + 1);
                srv.username =
                    val.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
                if (c2 != std::string::npos) srv.credential = val.substr(c2 + 1);
            }
            a->ice.push_back(srv);
        } else if (s == "--relay-only") {
            a->relayOnly = true;
        } else if (s == "--answer") {
            a->answer = true;
        } else if (s == "--channel") {
            const char* v = next();
            if (!v) return false;
            std::string val = v;
            ChannelPlan p;
            size_t eq = val.find('=');
            p.label = val.substr(0, eq);
            if (eq != std::string::npos) {
                std::string mode = val.substr(eq + 1);
                if (mode.rfind("send:", 0) == 0) {
                    unsigned long long count = 0, size = 0;
                    if (std::sscanf(mode.c_str(), "send:%llu:%llu", &count, &size) != 2)
                        return false;
                    p.mode = "send";
                    p.count = count;
                    p.size = size;
                } else if (mode == "echo" || mode == "sink") {
                    p.mode = mode;
                } else {
                    return false;
                }
            }
            a->channels.push_back(p);
        } else if (s == "--duration") {
            const char* v = next();
            if (!v) return false;
            a->duration = std::atof(v);
        } else if (s == "--high-water") {
            const char* v = next();
            if (!v) return false;
            a->highWater = std::strtoull(v, nullptr, 10);
        } else if (s == "--video") {
            const char* v = next();
            if (!v) return false;
            a->videoFile = v;
        } else if (s == "--fps") {
            const char* v = next();
            if (!v) return false;
            char* end = nullptr;
            a->fps = std::strtod(v, &end);
            if (*end != '\0' || !(a->fps > 0 && a->fps <= 1000)) return false;
        } else if (s == "--loop") {
            a->loop = true;
        } else if (s == "--log-samples") {
            a->logSamples = true;
        } else if (s == "--exit-when-done") {
            a->exitWhenDone = true;
        } else {
            return false;
        }
    }
    return true;
}

std::mutex outMutex;
void writeLine(const std::string& type, const std::string& payloadJson) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::string line = "{\"type\":\"" + type + "\",\"payload\":" + payloadJson + "}\n";
    ::write(1, line.data(), line.size());
}

double mbps(uint64_t bytes, double secs) {
    return secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0;
}

class Probe {
  public:
    explicit Probe(Args a) : args_(std::move(a)) {}

    int run() {
        Options o;
        o.candidatePolicy = args_.relayOnly ? CandidatePolicy::RelayOnly : CandidatePolicy::All;
        o.role = args_.answer ? Role::Answerer : Role::Offerer;
        if (args_.answer) {
            o.onMedia = [this](std::span<const uint8_t> packet, bool rtcp) {
                (rtcp ? rtcpIn_ : rtpIn_).fetch_add(1, std::memory_order_relaxed);
                mediaBytesIn_.fetch_add(packet.size(), std::memory_order_relaxed);
            };
        }
        auto pc = makeFactory(o)->create(Configuration{args_.ice});
        if (!pc) {
            log::printf("rtc-probe: {}", pc.error().text());
            return 1;
        }
        pc_ = *pc;
        pc_->onStateChange([this](PeerState s) {
            log::printf("state {}", stateName(s));
            if (s == PeerState::Connected) startVideo();
        });
        pc_->onLocalCandidate([](const std::optional<IceCandidate>& c) {
            if (c) writeLine("candidate", encodeCandidate(*c));
        });
        pc_->onDataChannel([this](const DataChannelPtr& ch) { attach(ch, planFor(ch->label())); });
        if (!args_.answer) {
            if (!args_.videoFile.empty()) {
                if (Error e = addVideo()) {
                    log::printf("rtc-probe: {}", e.text());
                    return 1;
                }
            }
            for (const auto& p : args_.channels) {
                auto ch = pc_->createDataChannel(p.label);
                if (!ch) {
                    log::printf("rtc-probe: {}", ch.error().text());
                    return 1;
                }
                attach(*ch, p);
            }
            auto offer = pc_->createOffer();
            if (!offer) {
                log::printf("rtc-probe: {}", offer.error().text());
                return 1;
            }
            if (Error e = pc_->setLocalDescription(*offer)) {
                log::printf("rtc-probe: {}", e.text());
                return 1;
            }
            writeLine("offer", encodeDescription(*offer));
        }
        readStdin();
        if (video_) {
            video_->stop();
            logVideoStats();
        }
        pc_->close();
        if (rtpIn_ > 0 || rtcpIn_ > 0)
            log::printf("media rtp={} rtcp={} bytes={}", rtpIn_.load(), rtcpIn_.load(),
                        mediaBytesIn_.load());
        for (auto& t : senders_) t.join();
        return failed_ || refused_ ? 1 : 0;
    }

  private:
    // The file, cut into access units, and the track in the offer.
    Error addVideo() {
        std::ifstream in(args_.videoFile, std::ios::binary);
        if (!in) return Error(fmt::format("video: cannot open {}", args_.videoFile));
        videoBytes_.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return Error(fmt::format("video: cannot read {}", args_.videoFile));
        probe::VideoPlan plan;
        plan.units = probe::splitAccessUnits(videoBytes_);
        if (plan.units.empty())
            return Error(fmt::format("video: no access unit delimiter (00 00 00 01 09) in {}",
                                     args_.videoFile));
        plan.fps = args_.fps;
        plan.loop = args_.loop;
        plan.linger = std::chrono::seconds(1);
        units_ = plan.units.size();
        auto track = pc_->addVideoTrack(VideoTrackInit{});
        if (!track) return track.error();
        track_ = *track;
        probe::VideoSender::SampleHook onSample;
        if (args_.logSamples) {
            onSample = [](uint64_t i, probe::VideoSender::WallClock::time_point t) {
                double ms = std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
                log::printf("sample {} ms={:.3f}", i, ms);
            };
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pendingWork_;
        }
        video_ = std::make_unique<probe::VideoSender>(
            track_, std::move(plan), std::move(onSample), [this](const Error& failure) {
                if (failure) {
                    log::printf("video: {}", failure.text());
                    failed_ = true;
                }
                workDone();
            });
        return {};
    }

    void startVideo() {
        if (!video_ || videoStarted_.exchange(true)) return;
        log::printf("video pt={} units={} fps={}", track_->stats().payloadType, units_, args_.fps);
        video_->start();
    }

    void logVideoStats() {
        VideoTrackStats st = track_->stats();
        log::printf(
            "video samples={} packets={} bytes={} lost={} nacks={} nacked={} retransmitted={} "
            "plis={} firs={} rtt_ms={:.1f} send_failures={}",
            st.samplesWritten, st.packetsSent, st.bytesSent, st.packetsLost, st.nacksReceived,
            st.nackedPackets, st.retransmitted, st.plisReceived, st.firsReceived,
            st.rttSeconds * 1000, st.sendFailures);
    }

    ChannelPlan planFor(const std::string& label) const {
        for (const auto& p : args_.channels)
            if (p.label == label) return p;
        ChannelPlan p;
        p.label = label;
        return p;
    }

    void attach(const DataChannelPtr& ch, const ChannelPlan& plan) {
        std::lock_guard<std::mutex> lock(mutex_);
        channels_.push_back(ch);
        DataChannel* raw = ch.get();
        std::string label = plan.label.empty() ? ch->label() : plan.label;
        if (plan.mode != "echo") ++pendingWork_;
        if (plan.mode == "echo") {
            raw->onClose([label] { log::printf("close {}", label); });
            raw->onOpen([label] { log::printf("open {}", label); });
            raw->onMessage([raw](const Message& m) {
                Error e = m.binary ? raw->sendBinary(m.data) : raw->sendText(m.data);
                if (e) log::printf("echo failed: {}", e.text());
            });
        } else if (plan.mode == "sink") {
            auto st = std::make_shared<SinkState>();
            raw->onOpen([label] { log::printf("open {}", label); });
            // The sink's work ends when the sender, having had its "ack",
            // closes; a close before "done" is a failure.
            raw->onClose([this, st, label] {
                log::printf("close {}", label);
                if (!st->done) {
                    log::printf("sink {} closed before the sender was done", label);
                    failed_ = true;
                }
                workDone();
            });
            raw->onMessage([this, st, label, raw](const Message& m) {
                auto now = Clock::now();
                if (!m.binary && m.data.rfind("done", 0) == 0) {
                    double secs = std::chrono::duration<double>(st->last - st->first).count();
                    unsigned long long messages = 0, bytes = 0;
                    bool totals =
                        std::sscanf(m.data.c_str(), "done:%llu:%llu", &messages, &bytes) == 2;
                    bool ok = st->corrupt == 0 &&
                              (!totals || (messages == st->messages && bytes == st->bytes));
                    log::printf("sink {} bytes={} messages={} seconds={:.3f} MBps={:.1f}{}", label,
                                st->bytes, st->messages, secs, mbps(st->bytes, secs),
                                ok ? "" : " MISMATCH");
                    if (!ok) failed_ = true;
                    st->done = true;
                    raw->sendText("ack");
                    return;
                }
                if (st->messages == 0) st->first = now;
                st->last = now;
                st->bytes += m.data.size();
                st->messages++;
                for (size_t i = 0; i < m.data.size(); ++i) {
                    if (m.data[i] != static_cast<char>(i * 31)) {
                        st->corrupt++;
                        break;
                    }
                }
            });
        } else {
            auto acked = std::make_shared<Acked>();
            raw->onClose([label, acked] {
                log::printf("close {}", label);
                acked->set();
            });
            raw->onMessage([acked](const Message& m) {
                if (!m.binary && m.data == "ack") acked->set();
            });
            raw->onOpen([this, ch, plan, label, acked] {
                log::printf("open {}", label);
                std::lock_guard<std::mutex> lock(mutex_);
                senders_.emplace_back(
                    [this, ch, plan, label, acked] { sendLoop(ch, plan, label, *acked); });
            });
        }
    }

    // The sink's "ack" (or the channel's close) for a sender.
    struct Acked {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        void set() {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        }
        bool waitFor(std::chrono::seconds s) {
            std::unique_lock<std::mutex> lock(m);
            return cv.wait_for(lock, s, [&] { return done; });
        }
    };

    struct SinkState {
        uint64_t bytes = 0, messages = 0, corrupt = 0;
        bool done = false;
        Clock::time_point first, last;
    };

    // Waits for the channel's queue to fall to `threshold` (or the channel
    // to close), or until the probe is stopping.
    void waitLow(DataChannel& ch, uint64_t threshold) {
        struct Low {
            std::mutex m;
            std::condition_variable cv;
            bool fired = false;
        };
        auto low = std::make_shared<Low>();
        ch.onBufferedAmountLow(threshold, [low] {
            {
                std::lock_guard<std::mutex> lock(low->m);
                low->fired = true;
            }
            low->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(low->m);
        while (!low->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return low->fired; }))
            if (stopping_) return;
    }

    void sendLoop(const DataChannelPtr& ch, const ChannelPlan& plan, const std::string& label,
                  Acked& acked) {
        std::string msg(plan.size, '\0');
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 31);
        auto start = Clock::now();
        auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(args_.duration));
        uint64_t sent = 0, waits = 0, maxBuffered = 0;
        while (!stopping_) {
            if (args_.duration > 0 ? Clock::now() >= end : sent >= plan.count) break;
            if (ch->readyState() != ChannelState::Open) break;
            if (ch->bufferedAmount() > args_.highWater) {
                waitLow(*ch, args_.highWater);
                ++waits;
                continue;
            }
            if (Error e = ch->sendBinary(msg)) {
                log::printf("send failed: {}", e.text());
                break;
            }
            ++sent;
            maxBuffered = std::max(maxBuffered, ch->bufferedAmount());
        }
        if (ch->readyState() == ChannelState::Open) waitLow(*ch, 0);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        ch->sendText(fmt::format("done:{}:{}", sent, sent * plan.size));
        // Closing drops what is still queued: wait until the sink has it all.
        if (!acked.waitFor(std::chrono::seconds(30))) log::printf("no ack on {}", label);
        log::printf(
            "sent {} bytes={} messages={} seconds={:.3f} MBps={:.1f} waits={} maxBuffered={}",
            label, sent * plan.size, sent, secs, mbps(sent * plan.size, secs), waits, maxBuffered);
        workDone();
    }

    void workDone() {
        bool all = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all = --pendingWork_ == 0;
        }
        // readStdin sees it within its poll's 100 ms. Closing fd 0 here
        // instead would race with its read, and a descriptor opened
        // meanwhile could take the number.
        if (all && args_.exitWhenDone) done_ = true;
    }

    void readStdin() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            if (done_) return;
            pollfd p{0, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!handleLine(line)) return;
            }
        }
    }

    // Logs a refused stdin line; the exit status becomes 1.
    void refuse(std::string_view why, std::string_view line) {
        log::printf("bad input: {}: {}", why, text::logSafe(line));
        refused_ = true;
    }

    void addCandidate(const IceCandidate& c, const std::string& line) {
        if (Error e = pc_->addRemoteCandidate(c)) refuse(e.text(), line);
    }

    bool handleLine(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            refuse("not JSON", line);
            return true;
        }
        if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
            refuse("not an object with a string \"type\"", line);
            return true;
        }
        std::string type = j["type"];
        std::string payload = j.contains("payload") ? j["payload"].dump() : "null";
        if (type == "close") return false;
        if (type == "stats" && video_) {
            logVideoStats();
            return true;
        }
        if (type == "candidate") {
            auto c = decodeCandidate(payload);
            if (!c) {
                refuse("undecodable candidate", line);
            } else if (!remoteSet_) {
                // The connection would queue it too, but would then drop one
                // that does not parse without a word.
                early_.emplace_back(*c, line);
            } else {
                addCandidate(*c, line);
            }
            return true;
        }
        if (type != (args_.answer ? "offer" : "answer")) {
            refuse(fmt::format("unknown type {:?}", type), line);
            return true;
        }
        auto d = decodeDescription(payload);
        if (!d) {
            refuse("undecodable description", line);
            return true;
        }
        if (Error e = pc_->setRemoteDescription(*d)) {
            refuse(e.text(), line);
            return true;
        }
        remoteSet_ = true;
        if (args_.answer) {
            auto ans = pc_->createAnswer();
            if (!ans) {
                log::printf("rtc-probe: {}", ans.error().text());
                failed_ = true;
                return true;
            }
            if (Error e = pc_->setLocalDescription(*ans)) {
                log::printf("rtc-probe: {}", e.text());
                failed_ = true;
                return true;
            }
            writeLine("answer", encodeDescription(*ans));
        }
        std::vector<std::pair<IceCandidate, std::string>> early;
        early.swap(early_);
        for (const auto& [c, l] : early) addCandidate(c, l);
        return true;
    }

    Args args_;
    PeerConnectionPtr pc_;
    std::mutex mutex_;
    std::vector<DataChannelPtr> channels_;
    std::vector<std::thread> senders_;
    int pendingWork_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> failed_{false};
    std::vector<uint8_t> videoBytes_;  // the units point into it
    size_t units_ = 0;
    VideoTrackPtr track_;
    std::unique_ptr<probe::VideoSender> video_;
    std::atomic<bool> videoStarted_{false};
    std::atomic<uint64_t> rtpIn_{0}, rtcpIn_{0}, mediaBytesIn_{0};
    // stdin thread only
    bool remoteSet_ = false;
    std::vector<std::pair<IceCandidate, std::string>> early_;
    bool refused_ = false;

  public:
    ~Probe() {
        stopping_ = true;
        for (auto& t : senders_)
            if (t.joinable()) t.join();
    }
};

}  // namespace

// What the probe cannot handle (out of memory, no thread to start) ends it
// with a line on stderr and status 1, not with std::terminate's abort.
int main(int argc, char** argv) try {
    Args a;
    if (!parseArgs(argc, argv, &a)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Probe p(std::move(a));
    return p.run();
} catch (const std::exception& e) {
    std::fprintf(stderr, "rtc-probe: %s\n", e.what());
    return 1;
}
