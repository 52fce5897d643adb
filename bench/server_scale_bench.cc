// The signaling server at scale: 1,000 simulated agents registered with the
// real quorvale-signal, then 100 viewers joining at once by access code and
// 100 more by hosting password, then a stream of the viewers' "answer"
// messages relayed to their agents. Two set-ups in the same run: one
// instance with the registry in memory, and two instances sharing theirs
// through a real redis-server, agents on one and viewers on the other, so
// that every join and every relayed message crosses Redis. The Redis
// figures are printed as ratios to the in-memory ones.
//
// Figures: joins per second (from the first viewer's connect to the last
// "joined"), the relay latency of an "answer" (the viewer's send time rides
// in the message, read when the agent's read completes) at a steady 2,000
// answers per second, in rounds taken in turns by the two set-ups; messages
// lost (sent against received, each checked to reach the agent it was
// meant for); and the server's VmRSS per 1,000 idle agents (the agents'
// instance, before and after they registered).
//
// The simulated ends speak the agent's and the console's protocol: one-off
// agents register their nine-digit code, hosting agents a device ID,
// password and name; each answers "peer-joined" with an "offer". They are
// Beast WebSockets on two threads per set-up (agents on one, viewers on the
// other), each from a loopback address of its own, so the server's
// per-address limits and tarpits stay as they ship.
//
//   server_scale_bench      (run inside `unshare -n` with lo up)
//
// Goals: Redis adds < 1 ms to the p99 relay latency, no message lost, RSS
// < 20 MiB per 1,000 idle agents.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster.h"
#include "identity/random.h"
#include "server_process.h"
#include "signal/msg.h"
#include "support/watched.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qr::server::test::ServerCluster;
using qr::server::test::ServerProcess;
using qr::testsupport::Watched;

namespace {

constexpr int kAgents = 1000;
constexpr int kHosting = 100;     // of the agents; the rest are one-off
constexpr int kJoins = 100;       // viewers joining at once, per kind
constexpr int kRelayRate = 2000;  // answers per second, over all pairs
// Relay rounds of each set-up, taken in turns with the other's, so that
// both see the same load from the rest of the machine; the median round's
// p99 is printed beside the p99 of all, as a figure that one round spoilt
// by a busy machine does not move.
constexpr int kRelayRounds = 5;
constexpr uint64_t kRoundAnswers = kRelayRate * 3 / 2;  // 1.5 seconds' worth

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "server_scale_bench: %s\n", why.c_str());
    std::exit(1);
}

// A phase that did not complete; main prints it with the servers' logs.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// kB of VmRSS of a process; -1 when it cannot be read.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Descriptors are connections (both set-ups' at once, with room to spare):
// take all the kernel allows.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4 * (kAgents + 2 * kJoins))
        die("RLIMIT_NOFILE " + std::to_string(lim.rlim_cur) + " is too low for the connections");
}

// One simulated end: a WebSocket client on an io_context, with one read
// always pending and one write in flight, a queue behind it. Every call and
// every callback runs on that io_context's thread.
class Sock : public std::enable_shared_from_this<Sock> {
  public:
    struct Events {
        std::function<void(const beast::error_code&)> opened;
        std::function<void(std::string_view)> message;
        std::function<void(const beast::error_code&)> ended;  // after opened
    };

    explicit Sock(asio::io_context& ioc) : ws_(ioc) {}

    void open(const tcp::endpoint& server, const asio::ip::address& from, Events events) {
        events_ = std::move(events);
        auto& s = beast::get_lowest_layer(ws_);
        beast::error_code ec;
        s.open(tcp::v4(), ec);
        if (!ec) s.bind(tcp::endpoint(from, 0), ec);
        if (ec) {
            asio::post(ws_.get_executor(), [self = shared_from_this(), ec] { self->fail(ec); });
            return;
        }
        std::string host = server.address().to_string() + ":" + std::to_string(server.port());
        s.async_connect(server, [self = shared_from_this(), host](beast::error_code cec) {
            if (cec) return self->fail(cec);
            // As the agent's client and the browsers do.
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
            self->ws_.async_handshake(host, "/ws", [self](beast::error_code hec) {
                if (hec) return self->fail(hec);
                self->open_ = true;
                self->ws_.text(true);
                self->events_.opened({});
                self->doRead();
            });
        });
    }

    void send(std::string text) {
        if (!open_) return;
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) doWrite();
    }

  private:
    void fail(const beast::error_code& ec) {
        if (ended_) return;
        ended_ = true;
        if (open_) {
            open_ = false;
            events_.ended(ec);
        } else {
            events_.opened(ec);
        }
    }

    void doRead() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->fail(ec);
            auto data = self->buffer_.cdata();
            self->events_.message(
                std::string_view(static_cast<const char*>(data.data()), data.size()));
            self->buffer_.consume(self->buffer_.size());
            self->doRead();
        });
    }

    void doWrite() {
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->fail(ec);
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->doWrite();
                        });
    }

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    Events events_;
    bool open_ = false;
    bool ended_ = false;
};

// An io_context with a thread of its own; stopped and joined by its owner.
class Loop {
  public:
    Loop() : thread_([this] { ioc_.run(); }) {}
    ~Loop() { stop(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    asio::io_context& ioc() { return ioc_; }
    template <class F>
    void post(F&& f) {
        asio::post(ioc_, std::forward<F>(f));
    }
    // Stops the loop and joins its thread; what was pending is destroyed
    // with the io_context.
    void stop() {
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::thread thread_;  // last: it runs ioc_
};

// A one-off agent's code or a hosting agent's ID, nine digits each, none
// twice (a code equal to a device ID would be refused).
std::vector<std::string> distinctSessions(int n) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < n) {
        std::string s = qr::identity::randDigits(9);
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

// A viewer's answer of about the size a browser sends, carrying its number,
// its send time and the agent it is meant for.
std::string answerText(uint64_t seq, int agent) {
    auto sentNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    char head[128];
    std::snprintf(head, sizeof head, "v=0\r\no=- %" PRIu64 " %lld IN IP4 127.0.0.1\r\ns=%d\r\n",
                  seq, static_cast<long long>(sentNs), agent);
    static const std::string kBody =
        "t=0 0\r\na=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Zq8n\r\na=ice-pwd:Fo2vQx0m4bT1rJcE8sHk7yLd\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 4F:1C:9A:22:7E:B0:33:D5:61:8A:0F:C2:4B:97:E8:1D:"
        "36:AA:50:7C:E9:04:B1:6F:2D:88:C5:13:9E:70:AF:42\r\na=setup:active\r\na=mid:0\r\n"
        "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
        "a=rtcp-fb:102 nack pli\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
        "profile-level-id=42e01f\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Zq8n\r\na=ice-pwd:Fo2vQx0m4bT1rJcE8sHk7yLd\r\n"
        "a=ice-options:trickle\r\na=setup:active\r\na=mid:1\r\na=sctp-port:5000\r\n"
        "a=max-message-size:262144\r\n";
    std::string sdp = head + kBody;
    std::string payload = "{\"type\":\"answer\",\"sdp\":\"";
    for (char c : sdp) {
        if (c == '\r') {
            payload += "\\r";
        } else if (c == '\n') {
            payload += "\\n";
        } else {
            payload += c;
        }
    }
    payload += "\"}";
    qr::signal::Msg m;
    m.Type = "answer";
    auto raw = qr::json::Raw::fromText(payload);
    if (!raw) die("answer payload: " + raw.error().text());
    m.Payload = *raw;
    return qr::signal::encodeMsg(m);
}

struct Relayed {
    uint64_t seq = 0;
    int64_t sentNs = 0;
    int agent = -1;
};

// The number, send time and addressee of a relayed answer's payload.
std::optional<Relayed> parseAnswer(const std::string& payload) {
    size_t at = payload.find("o=- ");
    size_t s = payload.find("\\r\\ns=", at);
    if (at == std::string::npos || s == std::string::npos) return std::nullopt;
    Relayed r;
    unsigned long long seq = 0;
    long long sent = 0;
    if (std::sscanf(payload.c_str() + at, "o=- %llu %lld", &seq, &sent) != 2 ||
        std::sscanf(payload.c_str() + s + 6, "%d", &r.agent) != 1)
        return std::nullopt;
    r.seq = seq;
    r.sentNs = sent;
    return r;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

struct JoinFigures {
    double perSec = 0;  // joined over the time to the last "joined"
    double p50Ms = 0;   // of each join, from the batch's start
    double maxMs = 0;
};

struct Figures {
    double registrationsPerSec = 0;
    double rssPerThousandMiB = 0;
    JoinFigures code;
    JoinFigures password;
    double relayP50Ms = 0;
    double relayP99Ms = 0;
    double relayRoundP99Ms = 0;  // the median round's
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t misrouted = 0;
    int joinsRefused = 0;
    int agentsDropped = 0;
    std::string notes;
};

// What the two threads report to the one that drives the phases.
struct Progress {
    int agentsOpen = 0;
    int registered = 0;
    int refused = 0;  // registrations answered with an error
    int dropped = 0;  // agents whose connection ended
    int viewersEnded = 0;
    int joined = 0;
    int joinRefused = 0;
    int offers = 0;
    uint64_t received = 0;
    uint64_t misrouted = 0;
    std::vector<double> latencyMs;
    std::vector<char> seen;  // by answer number
    std::vector<int> pairs;  // the agents a viewer joined
    std::vector<Clock::time_point> joinedAt;
    std::string firstError;

    void note(const std::string& e) {
        if (firstError.empty()) firstError = e;
    }
};

// The simulated agents and viewers of one set-up.
class Fleet {
  public:
    Fleet(tcp::endpoint agentServer, tcp::endpoint viewerServer)
        : agentServer_(agentServer), viewerServer_(viewerServer) {
        auto sessions = distinctSessions(kAgents);
        for (int i = 0; i < kAgents; ++i) {
            Agent a;
            a.hosting = i < kHosting;
            a.session = sessions[i];
            if (a.hosting) {
                a.password = qr::identity::randAlnum(12);
                a.name = "bench-host-" + std::to_string(i);
            }
            agents_.push_back(std::move(a));
        }
    }
    ~Fleet() {
        // No callback runs once the loops have stopped; the ends go before
        // their io_contexts.
        viewerLoop_->stop();
        agentLoop_->stop();
        for (Agent& a : agents_) a.sock.reset();
        viewers_.clear();
        viewerLoop_.reset();
        agentLoop_.reset();
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Connects and registers every agent; how many per second.
    double registerAll() {
        auto t0 = Clock::now();
        agentLoop_->post([this] {
            for (int i = 0; i < kAgents; ++i) openAgent(i);
        });
        bool done = progress_.waitFor(
            [](const Progress& p) { return p.registered + p.refused + p.dropped >= kAgents; }, 60s);
        auto took = std::chrono::duration<double>(Clock::now() - t0).count();
        Progress p = progress_.get();
        if (!done || p.registered != kAgents)
            fail("registered " + std::to_string(p.registered) + " of " + std::to_string(kAgents) +
                 " agents (" + std::to_string(p.agentsOpen) + " connected): " + p.firstError);
        return kAgents / took;
    }

    // `kJoins` viewers join the agents [first, first + kJoins) at once,
    // each from its connect on.
    JoinFigures joinBatch(int first) {
        Progress before = progress_.get();
        auto t0 = Clock::now();
        viewerLoop_->post([this, first] {
            for (int i = first; i < first + kJoins; ++i) openViewer(i);
        });
        bool done = progress_.waitFor(
            [&](const Progress& p) { return settled(p) - settled(before) >= kJoins; }, 60s);
        Progress p = progress_.get();
        if (!done) fail("joins did not settle: " + p.firstError);
        // Each admitted viewer has its agent's offer before any answer goes.
        if (!progress_.waitFor([&](const Progress& q) { return q.offers >= q.joined; }, 30s))
            fail("offers missing after the joins");
        std::vector<double> ms;
        for (size_t i = before.joinedAt.size(); i < p.joinedAt.size(); ++i)
            ms.push_back(std::chrono::duration<double, std::milli>(p.joinedAt[i] - t0).count());
        JoinFigures f;
        if (ms.empty()) return f;
        f.p50Ms = percentile(ms, 0.5);
        f.maxMs = percentile(ms, 1.0);
        f.perSec = static_cast<double>(ms.size()) / (f.maxMs / 1000.0);
        return f;
    }

    // Sends `kRoundAnswers` answers from the joined viewers, round robin, at
    // `kRelayRate`, and waits for them to arrive.
    void relayRound() {
        std::vector<int> pairs;
        size_t from = 0;
        progress_.update([&](Progress& p) {
            p.seen.resize(kRelayRounds * kRoundAnswers, 0);
            pairs = p.pairs;
            from = p.latencyMs.size();
        });
        if (pairs.empty()) fail("no pair to relay over");
        uint64_t first = sent_.get();
        uint64_t end = first + kRoundAnswers;
        viewerLoop_->post([this, pairs, first, end] {
            auto timer = std::make_shared<asio::steady_timer>(viewerLoop_->ioc());
            pace(timer, Clock::now(), first, first, end, pairs);
        });
        if (!sent_.waitFor([&](uint64_t n) { return n >= end; }, 30s))
            fail("the answers were not all sent");
        progress_.waitFor([&](const Progress& p) { return p.received + p.misrouted >= end; }, 10s);
        progress_.update([&](Progress& p) {
            std::vector<double> round(p.latencyMs.begin() + static_cast<ptrdiff_t>(from),
                                      p.latencyMs.end());
            roundP99_.push_back(percentile(round, 0.99));
        });
    }

    void finish(Figures& f) {
        Progress p = progress_.get();
        f.sent = sent_.get();
        f.received = p.received;
        f.misrouted = p.misrouted;
        f.relayP50Ms = percentile(p.latencyMs, 0.50);
        f.relayP99Ms = percentile(p.latencyMs, 0.99);
        f.relayRoundP99Ms = percentile(roundP99_, 0.5);
        f.agentsDropped = p.dropped;
        f.joinsRefused = p.joinRefused;
        f.notes = p.firstError;
    }

  private:
    struct Agent {
        std::string session;
        std::string password;
        std::string name;
        bool hosting = false;
        std::shared_ptr<Sock> sock;
    };
    struct Viewer {
        int agent = -1;
        std::shared_ptr<Sock> sock;
    };

    static int settled(const Progress& p) { return p.joined + p.joinRefused + p.viewersEnded; }

    // Agent i's loopback address; viewer i's, each in a network (/24) of
    // its own.
    static asio::ip::address loopback(int second, int i) {
        asio::ip::address_v4::bytes_type b{127, static_cast<unsigned char>(second + i / 250),
                                           static_cast<unsigned char>(i % 250), 1};
        return asio::ip::make_address_v4(b);
    }
    static asio::ip::address agentAddress(int i) { return loopback(100, i); }
    static asio::ip::address viewerAddress(int i) { return loopback(10, i); }

    void openAgent(int i) {
        auto sock = std::make_shared<Sock>(agentLoop_->ioc());
        agents_[i].sock = sock;
        Sock::Events ev;
        ev.opened = [this, i](const beast::error_code& ec) {
            if (ec) {
                progress_.update([&](Progress& p) {
                    ++p.dropped;
                    p.note("agent connect: " + ec.message());
                });
                return;
            }
            progress_.update([](Progress& p) { ++p.agentsOpen; });
            const Agent& a = agents_[i];
            qr::signal::Msg m;
            m.Type = "register";
            m.Session = a.session;
            m.Password = a.password;
            m.Name = a.name;
            m.Hosting = a.hosting;
            a.sock->send(qr::signal::encodeMsg(m));
        };
        ev.message = [this, i](std::string_view text) { onAgentMessage(i, text); };
        ev.ended = [this](const beast::error_code& ec) {
            progress_.update([&](Progress& p) {
                ++p.dropped;
                p.note("agent connection ended: " + ec.message());
            });
        };
        sock->open(agentServer_, agentAddress(i), std::move(ev));
    }

    void onAgentMessage(int i, std::string_view text) {
        auto recvNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        auto m = qr::signal::decodeMsg(text);
        if (!m) return progress_.update([&](Progress& p) { p.note("agent got bad JSON"); });
        Agent& a = agents_[i];
        if (m->Type == "registered") {
            progress_.update([](Progress& p) { ++p.registered; });
        } else if (m->Type == "error") {
            progress_.update([&](Progress& p) {
                ++p.refused;
                p.note("agent refused: " + m->Error);
            });
        } else if (m->Type == "peer-joined") {
            // As the agent does once it has admitted the viewer.
            qr::signal::Msg offer;
            offer.Type = "offer";
            offer.Payload = *qr::json::Raw::fromText(
                R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})");
            a.sock->send(qr::signal::encodeMsg(offer));
        } else if (m->Type == "answer") {
            auto r = parseAnswer(m->Payload.text());
            progress_.update([&](Progress& p) {
                if (!r || r->agent != i || r->seq >= p.seen.size() || p.seen[r->seq]) {
                    ++p.misrouted;
                    return;
                }
                p.seen[r->seq] = 1;
                ++p.received;
                p.latencyMs.push_back(static_cast<double>(recvNs - r->sentNs) / 1e6);
            });
        }
    }

    void openViewer(int agent) {
        auto sock = std::make_shared<Sock>(viewerLoop_->ioc());
        int index = static_cast<int>(viewers_.size());
        viewers_.push_back({agent, sock});
        Sock::Events ev;
        ev.opened = [this, index](const beast::error_code& ec) {
            if (ec) {
                progress_.update([&](Progress& p) {
                    ++p.viewersEnded;
                    p.note("viewer connect: " + ec.message());
                });
                return;
            }
            // The console's join: the session, and a hosting device's
            // password.
            const Agent& a = agents_[viewers_[index].agent];
            qr::signal::Msg m;
            m.Type = "join";
            m.Session = a.session;
            m.Password = a.password;
            viewers_[index].sock->send(qr::signal::encodeMsg(m));
        };
        ev.message = [this, index](std::string_view text) {
            auto now = Clock::now();
            auto m = qr::signal::decodeMsg(text);
            if (!m) return progress_.update([&](Progress& p) { p.note("viewer got bad JSON"); });
            if (m->Type == "joined") {
                progress_.update([&](Progress& p) {
                    ++p.joined;
                    p.joinedAt.push_back(now);
                    p.pairs.push_back(viewers_[index].agent);
                });
            } else if (m->Type == "offer") {
                progress_.update([](Progress& p) { ++p.offers; });
            } else if (m->Type == "error") {
                progress_.update([&](Progress& p) {
                    ++p.joinRefused;
                    p.note("join refused: " + m->Error);
                });
            }
        };
        ev.ended = [this](const beast::error_code& ec) {
            progress_.update([&](Progress& p) {
                ++p.viewersEnded;
                p.note("viewer connection ended: " + ec.message());
            });
        };
        sock->open(viewerServer_, viewerAddress(index), std::move(ev));
    }

    // Sends what is due by now on an absolute schedule (a late tick catches
    // up rather than drifting), then waits a millisecond.
    void pace(const std::shared_ptr<asio::steady_timer>& timer, Clock::time_point start,
              uint64_t first, uint64_t next, uint64_t end, const std::vector<int>& pairs) {
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        auto due = std::min<uint64_t>(end, first + static_cast<uint64_t>(elapsed * kRelayRate) + 1);
        for (; next < due; ++next) {
            int agent = pairs[next % pairs.size()];
            viewerOf(agent).send(answerText(next, agent));
        }
        sent_.update([&](uint64_t& n) { n = next; });
        if (next >= end) return;
        timer->expires_after(1ms);
        timer->async_wait(
            [this, timer, start, first, next, end, pairs](const beast::error_code& ec) {
                if (!ec) pace(timer, start, first, next, end, pairs);
            });
    }

    Sock& viewerOf(int agent) {
        for (auto it = viewers_.rbegin(); it != viewers_.rend(); ++it)
            if (it->agent == agent) return *it->sock;
        die("no viewer for agent " + std::to_string(agent));
    }

    tcp::endpoint agentServer_;
    tcp::endpoint viewerServer_;
    // Filled before the loops get work; afterwards only `sock` changes, on
    // the agents' thread.
    std::vector<Agent> agents_;
    std::vector<Viewer> viewers_;  // viewers' thread only
    Watched<Progress> progress_;
    Watched<uint64_t> sent_;  // answers sent
    std::vector<double> roundP99_;
    std::unique_ptr<Loop> agentLoop_ = std::make_unique<Loop>();
    std::unique_ptr<Loop> viewerLoop_ = std::make_unique<Loop>();
};

tcp::endpoint loopbackPort(uint16_t port) {
    return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// One set-up: the agents on `agentServer` (whose process is `agentPid`),
// the viewers on `viewerServer`.
struct SetUp {
    SetUp(const std::string& name, tcp::endpoint agentServer, tcp::endpoint viewerServer,
          pid_t agentPid)
        : name(name), fleet(agentServer, viewerServer), agentPid(agentPid) {}

    // Registers the agents and runs both batches of joins.
    void admit() {
        long before = rssKiB(agentPid);
        figures.registrationsPerSec = fleet.registerAll();
        long after = rssKiB(agentPid);
        if (before < 0 || after < 0) fail("no VmRSS for process " + std::to_string(agentPid));
        figures.rssPerThousandMiB = static_cast<double>(after - before) / 1024.0 * 1000.0 / kAgents;
        // One-off agents come after the hosting ones.
        figures.code = fleet.joinBatch(kHosting);
        figures.password = fleet.joinBatch(0);
    }

    std::string name;
    Fleet fleet;
    pid_t agentPid;
    Figures figures;
};

// The machine's load averages, which the latencies depend on.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void print(const Figures& mem, const Figures& redis) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
    auto row = [&](const char* what, int digits, double m, double r) {
        std::printf("  %-36s %12.*f %14.*f %10.2f\n", what, digits, m, digits, r, ratio(r, m));
    };
    std::printf(
        "server_scale_bench: %d agents (%d hosting), %d concurrent joins by access code "
        "and %d by hosting password, %" PRIu64 " answers at %d/s in %d rounds\n",
        kAgents, kHosting, kJoins, kJoins, mem.sent, kRelayRate, kRelayRounds);
    std::printf("  %-36s %12s %14s %10s\n", "", "memory", "redis (2 inst)", "redis/mem");
    row("registrations/s", 0, mem.registrationsPerSec, redis.registrationsPerSec);
    row("joins/s, access code", 1, mem.code.perSec, redis.code.perSec);
    row("  join time p50, ms", 1, mem.code.p50Ms, redis.code.p50Ms);
    row("  join time max, ms", 1, mem.code.maxMs, redis.code.maxMs);
    row("joins/s, hosting password", 1, mem.password.perSec, redis.password.perSec);
    row("  join time p50, ms", 1, mem.password.p50Ms, redis.password.p50Ms);
    row("  join time max, ms", 1, mem.password.maxMs, redis.password.maxMs);
    row("relay latency p50, ms", 3, mem.relayP50Ms, redis.relayP50Ms);
    row("relay latency p99, ms", 3, mem.relayP99Ms, redis.relayP99Ms);
    row("  p99 of the median round, ms", 3, mem.relayRoundP99Ms, redis.relayRoundP99Ms);
    std::printf("  %-36s %12" PRIu64 " %14" PRIu64 "\n", "answers lost", mem.sent - mem.received,
                redis.sent - redis.received);
    row("RSS per 1,000 idle agents, MiB", 2, mem.rssPerThousandMiB, redis.rssPerThousandMiB);
    double added = redis.relayRoundP99Ms - mem.relayRoundP99Ms;
    bool lost = mem.sent != mem.received || redis.sent != redis.received || mem.misrouted != 0 ||
                redis.misrouted != 0;
    double rss = std::max(mem.rssPerThousandMiB, redis.rssPerThousandMiB);
    std::printf(
        "  goal: Redis adds < 1 ms to the p99 relay latency: %+.3f ms in the median round "
        "(%+.3f ms over all), %s\n",
        added, redis.relayP99Ms - mem.relayP99Ms, added < 1.0 ? "met" : "MISSED");
    std::printf("  goal: no message lost: %s\n", lost ? "MISSED" : "met");
    std::printf("  goal: RSS < 20 MiB per 1,000 idle agents: %.2f MiB, %s\n", rss,
                rss < 20.0 ? "met" : "MISSED");
    std::printf("  load average at the end: %s (%u CPUs)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    for (const auto* f : {&mem, &redis}) {
        const char* which = f == &mem ? "memory" : "redis";
        if (f->misrouted)
            std::printf("  %s: %" PRIu64 " answers reached the wrong agent or twice\n", which,
                        f->misrouted);
        if (f->joinsRefused || f->agentsDropped)
            std::printf("  %s: %d joins refused, %d agents dropped\n", which, f->joinsRefused,
                        f->agentsDropped);
        if (!f->notes.empty()) std::printf("  %s: first error: %s\n", which, f->notes.c_str());
    }
}

// Reads the children's logs on a thread of its own while the fleet runs, so
// that none blocks on a full pipe (a server logs a line per registration).
// Nothing else touches the children until stop() has returned.
class LogPump {
  public:
    using Source = std::pair<qr::testsupport::Child*, qr::testsupport::Output>;
    explicit LogPump(std::vector<Source> sources)
        : sources_(std::move(sources)), thread_([this](const std::stop_token& stop) {
              while (!stop.stop_requested()) {
                  bool open = false;
                  for (auto [child, pipe] : sources_) {
                      if (child->fd(pipe) < 0) continue;
                      open = true;
                      child->waitFor(
                          pipe, [](const std::string&) { return false; }, 20ms);
                  }
                  if (!open) return;
              }
          }) {}
    ~LogPump() { stop(); }
    LogPump(const LogPump&) = delete;
    LogPump& operator=(const LogPump&) = delete;
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::vector<Source> sources_;
    std::jthread thread_;  // last: it reads sources_
};

// The last lines of a log, for a failure's report.
std::string tail(const std::string& log, int lines = 15) {
    size_t at = log.size();
    for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = log.rfind('\n', at - 1);
    return at == std::string::npos ? log : log.substr(at + 1);
}

}  // namespace

int main() {
    using qr::testsupport::Output;
    raiseDescriptorLimit();
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ServerCluster> cluster;
    try {
        server = std::make_unique<ServerProcess>();
        // The records' lifetime as shipped, not the cluster tests' short one.
        cluster = std::make_unique<ServerCluster>(std::vector<std::string>{"-redis-ttl", "10s"});
    } catch (const std::exception& e) {
        die(std::string("start-up: ") + e.what());
    }
    LogPump pump({{&server->child(), Output::Err},
                  {&cluster->a->child(), Output::Err},
                  {&cluster->b->child(), Output::Err},
                  {cluster->redis.get(), Output::Out},
                  {cluster->proxy.get(), Output::Err}});
    Figures mem;
    Figures redis;
    try {
        SetUp one("in memory", loopbackPort(server->port()), loopbackPort(server->port()),
                  server->child().pid());
        // Every pair crosses instances: agents on one, viewers on the other.
        SetUp two("over Redis", loopbackPort(cluster->a->port()), loopbackPort(cluster->b->port()),
                  cluster->a->child().pid());
        for (SetUp* s : {&one, &two}) {
            try {
                s->admit();
            } catch (const std::exception& e) {
                throw std::runtime_error(s->name + ": " + e.what());
            }
        }
        for (int r = 0; r < kRelayRounds; ++r) {
            one.fleet.relayRound();
            two.fleet.relayRound();
        }
        one.fleet.finish(one.figures);
        two.fleet.finish(two.figures);
        mem = one.figures;
        redis = two.figures;
    } catch (const std::exception& e) {
        pump.stop();
        die(std::string(e.what()) + "\nin-memory server:\n" + tail(server->log()) +
            "\nagents' instance:\n" + tail(cluster->a->log()) + "\nviewers' instance:\n" +
            tail(cluster->b->log()));
    }
    print(mem, redis);
    return 0;
}
