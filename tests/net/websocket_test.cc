// The WebSocket client against a real server (Python's websockets package),
// a real HTTP proxy (tinyproxy) and a CA made for the test.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "peers.h"

namespace qr::net {
namespace {

using namespace std::chrono_literals;
using test::envOf;

class WebSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        ca_ = new test::TestCa(test::makeTestCa(*dir_));
        plain_ = new test::PyServer(test::startPyServer("ws_server.py"));
        good_ =
            new test::PyServer(test::startPyServer("ws_server.py", ca_->goodCert, ca_->goodKey));
        wrong_ =
            new test::PyServer(test::startPyServer("ws_server.py", ca_->wrongCert, ca_->wrongKey));
        std::vector<uint16_t> allowed = {plain_->port, good_->port, wrong_->port};
        proxy_ = new test::Tinyproxy(*dir_, "open", allowed);
        authProxy_ = new test::Tinyproxy(*dir_, "auth", allowed, "agent", "s3cret");
    }
    static void TearDownTestSuite() {
        delete authProxy_;
        delete proxy_;
        delete wrong_;
        delete good_;
        delete plain_;
        delete ca_;
        delete dir_;
    }

    static std::string plainUrl(const std::string& path) {
        return "ws://127.0.0.1:" + std::to_string(plain_->port) + path;
    }
    // The same server by an address that is not loopback: proxies apply.
    static std::string remoteUrl(const std::string& path) {
        return "ws://0.0.0.0:" + std::to_string(plain_->port) + path;
    }

    static WebSocketOptions options(std::map<std::string, std::string> env = {}) {
        WebSocketOptions o;
        o.caFile = ca_->caFile;
        o.env = envOf(std::move(env));
        o.handshakeTimeout = 10s;
        return o;
    }

    static std::shared_ptr<WebSocket> dialOk(const std::string& url, const WebSocketOptions& o) {
        auto ws = dialWebSocket(url, o);
        if (!ws.ok()) throw std::runtime_error("dial " + url + ": " + ws.error().text());
        return *ws;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::TestCa* ca_ = nullptr;
    static inline test::PyServer* plain_ = nullptr;
    static inline test::PyServer* good_ = nullptr;
    static inline test::PyServer* wrong_ = nullptr;
    static inline test::Tinyproxy* proxy_ = nullptr;
    static inline test::Tinyproxy* authProxy_ = nullptr;
};

std::string readOk(WebSocket& ws) {
    auto m = ws.read();
    if (!m.ok()) throw std::runtime_error("read: " + m.error().text());
    return *m;
}

TEST_F(WebSocketTest, EchoesTextOfAnySize) {
    auto ws = dialOk(plainUrl("/echo"), options());
    const std::string messages[] = {"hello", "",
                                    "{\"type\":\"register\",\"session\":\"123456789\"}\n",
                                    "Grüße, 你好 ✓", std::string(200000, 'x')};
    for (const auto& m : messages) {
        ASSERT_FALSE(ws->writeText(m)) << m.size();
        EXPECT_EQ(readOk(*ws), m);
    }
    ws->close();
}

TEST_F(WebSocketTest, EscapesTheAddressInsteadOfRefusingIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"/path/a b/ws", "/path/a%20b/ws"},
        {"/path/\xc3\xbc/ws?x=a b|c", "/path/%C3%BC/ws?x=a%20b%7Cc"},
        {"/path/a%20b/ws", "/path/a%20b/ws"},
    };
    for (const auto& [path, want] : cases) {
        auto ws = dialOk(plainUrl(path), options());
        EXPECT_EQ(readOk(*ws), want) << path;
    }
}

TEST_F(WebSocketTest, ReadsBinaryMessages) {
    auto ws = dialOk(plainUrl("/binary"), options());
    EXPECT_EQ(readOk(*ws), std::string("\x00\x01\xfe\xff", 4));
}

TEST_F(WebSocketTest, SendsOnlyTheProtocolsOwnHeaders) {
    auto ws = dialOk(plainUrl("/headers?x=1"), options());
    auto j = nlohmann::json::parse(readOk(*ws));
    std::set<std::string> names;
    std::string host;
    for (const auto& h : j["headers"]) {
        std::string name = h[0];
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        names.insert(name);
        if (name == "host") host = h[1];
    }
    EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                            "sec-websocket-version"}));
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(plain_->port));
}

TEST_F(WebSocketTest, AnswersServerPingWhileReading) {
    auto ws = dialOk(plainUrl("/ping"), options());
    // The server sends "pong received" only after our pong came back.
    EXPECT_EQ(readOk(*ws), "pong received");
    ASSERT_FALSE(ws->writeText("still there"));
    EXPECT_EQ(readOk(*ws), "still there");
}

struct EndCase {
    const char* path;
    const char* want;
};

TEST_F(WebSocketTest, ServerEndGivesTheCloseErrorEverywhere) {
    const EndCase cases[] = {
        {"/close/1000", "websocket: close 1000 (normal)"},
        {"/close/1001/bye", "websocket: close 1001 (going away): bye"},
        {"/close/4001/gone%20away%20now", "websocket: close 4001: gone away now"},
        {"/close-empty", "websocket: close 1005 (no status)"},
        {"/drop", "websocket: close 1006 (abnormal closure): unexpected EOF"},
    };
    for (const auto& c : cases)
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (tls ? " over TLS" : ""));
            auto ws = dialOk(
                tls ? "wss://localhost:" + std::to_string(good_->port) + c.path : plainUrl(c.path),
                options());
            auto r = ws->read();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.want);
            // Every later call reports the same end, and close stays harmless.
            EXPECT_EQ(ws->read().error().text(), c.want);
            EXPECT_EQ(ws->writeText("late").text(), c.want);
            ws->close();
            ws->close();
            EXPECT_EQ(ws->writeText("later").text(), c.want);
        }
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsAPendingRead) {
    auto ws = dialOk(plainUrl("/echo"), options());
    auto reader = std::async(std::launch::async, [ws] { return ws->read(); });
    // The read is pending (or about to be): nothing arrives on /echo unasked.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    std::shared_ptr<WebSocket> lateWriter = ws;  // e.g. a callback of the ended session
    ws->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "websocket: use of closed connection");
    ws.reset();
    EXPECT_EQ(lateWriter->writeText("offer").text(), "websocket: use of closed connection");
    lateWriter->close();
}

TEST_F(WebSocketTest, CloseIsBoundedWhenTheServerNeverAnswers) {
    // The session loop closes like this after a server "error"; the reconnect
    // pause starts only when close has returned.
    for (auto wait : {100ms, 300ms}) {
        auto o = options();
        if (wait != 100ms) o.closeWait = wait;
        auto ws = dialOk(plainUrl("/deaf"), o);
        auto reader = std::async(std::launch::async, [ws] { return ws->read(); });
        auto start = std::chrono::steady_clock::now();
        ws->close();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, wait - 10ms);  // it did wait for the answer
        EXPECT_LT(took, wait + 400ms);
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reader.get().error().text(), "websocket: use of closed connection");
    }
}

TEST_F(WebSocketTest, WriteDeadlineEndsTheConnectionWhenTheServerStopsReading) {
    auto o = options();
    o.writeTimeout = 300ms;
    const std::string want = "websocket: write timed out after 300 ms";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "plain");
        auto ws = dialOk(
            tls ? "wss://localhost:" + std::to_string(good_->port) + "/deaf" : plainUrl("/deaf"),
            o);
        auto reader = std::async(std::launch::async, [ws] { return ws->read(); });
        const std::string chunk(256 * 1024, 'w');
        auto start = std::chrono::steady_clock::now();
        Error failed;
        // The socket buffers on both sides fill up; then a write stalls.
        for (int i = 0; i < 2000 && !failed; ++i) failed = ws->writeText(chunk);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(failed) << "2000 writes of 256 KiB went through to a server that reads nothing";
        EXPECT_EQ(failed.text(), want);
        EXPECT_LT(took, 10s);
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reader.get().error().text(), want);
        EXPECT_EQ(ws->writeText("later").text(), want);
        EXPECT_EQ(ws->read().error().text(), want);
        auto closeStart = std::chrono::steady_clock::now();
        ws->close();
        EXPECT_LT(std::chrono::steady_clock::now() - closeStart, 1s);
    }
}

TEST_F(WebSocketTest, PingFloodFromAServerThatNeverReadsEndsTheRead) {
    // Each ping gets a pong; once the server's receive buffer and our send
    // buffer are full, the pong cannot go out and the read would wait for ever.
    auto o = options();
    o.writeTimeout = 300ms;
    auto ws = dialOk(plainUrl("/ping-flood"), o);
    auto reader = std::async(std::launch::async, [ws] { return ws->read(); });
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready) << "the read is still stuck";
    auto r = reader.get();
    ASSERT_FALSE(r.ok()) << "a message arrived: " << r.value().substr(0, 40);
    EXPECT_EQ(r.error().text(), "websocket: write timed out after 300 ms");
    EXPECT_EQ(ws->writeText("late").text(), "websocket: write timed out after 300 ms");
}

TEST_F(WebSocketTest, MessagesAboveOneMiBAreRefusedWithClose1009) {
    struct Case {
        size_t size;
        const char* wantError;  // nullptr: read
        const char* serverGot;  // the close code the server received
    } cases[] = {
        {1 << 20, nullptr, "1000"},
        {(1 << 20) + 1, "websocket: read limit exceeded (1048576 bytes)", "1009"},
        {16 << 20, "websocket: read limit exceeded (1048576 bytes)", "1009"},
    };
    for (const auto& c : cases)
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::to_string(c.size) + (tls ? " over TLS" : ""));
            auto url = [&](const std::string& path) {
                return tls ? "wss://localhost:" + std::to_string(good_->port) + path
                           : plainUrl(path);
            };
            auto ws = dialOk(url("/big/" + std::to_string(c.size)), options());
            auto start = std::chrono::steady_clock::now();
            auto r = ws->read();
            if (c.wantError) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().text(), c.wantError);
                EXPECT_EQ(ws->read().error().text(), c.wantError);
            } else {
                ASSERT_TRUE(r.ok()) << r.error().text();
                EXPECT_EQ(r->size(), c.size);
            }
            ws->close();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            auto last = dialOk(url("/last-close"), options());
            EXPECT_EQ(readOk(*last), c.serverGot);
        }
}

TEST_F(WebSocketTest, SecondConcurrentReadFails) {
    auto ws = dialOk(plainUrl("/echo"), options());
    auto reader = std::async(std::launch::async, [ws] { return ws->read(); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    auto second = ws->read();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "websocket: concurrent read");
    ASSERT_FALSE(ws->writeText("one"));
    EXPECT_EQ(reader.get().value(), "one");
}

TEST_F(WebSocketTest, WritersOnManyThreadsWhileServerPings) {
    auto ws = dialOk(plainUrl("/echo-pings"), options());
    constexpr int kThreads = 8, kEach = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (ws->writeText(std::to_string(t) + ":" + std::to_string(i) + ":" +
                                  std::string(static_cast<size_t>(i * 37 % 3000), 'p'))) {
                    ++failures;
                }
        });
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        std::string m = readOk(*ws);
        size_t a = m.find(':'), b = m.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << m.substr(0, 40);
        int t = std::stoi(m.substr(0, a)), i = std::stoi(m.substr(a + 1, b - a - 1));
        // Each writer waits for its write, so its messages keep their order.
        ASSERT_EQ(i, next[t]) << "writer " << t;
        ASSERT_EQ(m.size() - b - 1, static_cast<size_t>(i * 37 % 3000));
        ++next[t];
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    ws->close();
}

TEST_F(WebSocketTest, WritesRacingCloseNeverCrash) {
    auto ws = dialOk(plainUrl("/echo"), options());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Error e = ws->writeText("candidate");
                if (e) {
                    EXPECT_EQ(e.text(), "websocket: use of closed connection");
                }
            }
        });
    std::thread closer([&] { ws->close(); });
    closer.join();
    for (auto& w : writers) w.join();
    // Writes after close have all failed with the closed connection's error.
    EXPECT_EQ(ws->writeText("x").text(), "websocket: use of closed connection");
}

TEST_F(WebSocketTest, DialFailuresNameTheStep) {
    test::SilentListener silent;
    uint16_t refused = test::freePort();
    auto quick = options();
    quick.handshakeTimeout = 300ms;
    struct Case {
        std::string url;
        std::string want;
    } cases[] = {
        {"ws://127.0.0.1:" + std::to_string(refused) + "/ws",
         "connect 127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
        {plainUrl("/404"), "websocket handshake: bad status 404 Not Found"},
        {plainUrl("/hangup"), "websocket handshake: unexpected EOF"},
        {"ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws",
         "timed out after 300 ms during websocket handshake"},
        {"wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws",
         "timed out after 300 ms during TLS handshake"},
        {"http://127.0.0.1/ws", "websocket: unsupported scheme \"http\""},
        {"ws://", "parse url"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto ws = dialWebSocket(c.url, quick);
        ASSERT_FALSE(ws.ok()) << c.url;
        EXPECT_EQ(ws.error().text().substr(0, c.want.size()), c.want) << ws.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.url;
    }
}

struct TlsCase {
    const char* name;
    const char* host;
    bool wrongCert;
    bool trustCa;
    const char* wantError;  // nullptr: the dial succeeds
};

TEST_F(WebSocketTest, TlsVerifiesChainAndHost) {
    const TlsCase cases[] = {
        {"ip san", "127.0.0.1", false, true, nullptr},
        {"dns san", "localhost", false, true, nullptr},
        {"ip not in cert", "127.0.0.1", true, true,
         "TLS handshake: certificate verify failed: IP address mismatch"},
        {"name not in cert", "localhost", true, true,
         "TLS handshake: certificate verify failed: hostname mismatch"},
        {"unknown ca", "127.0.0.1", false, false,
         "TLS handshake: certificate verify failed: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        if (!c.trustCa) o.caFile.clear();
        uint16_t port = c.wrongCert ? wrong_->port : good_->port;
        std::string url = std::string("wss://") + c.host + ":" + std::to_string(port) + "/headers";
        auto ws = dialWebSocket(url, o);
        if (c.wantError) {
            ASSERT_FALSE(ws.ok());
            EXPECT_EQ(ws.error().text(), c.wantError);
            continue;
        }
        ASSERT_TRUE(ws.ok()) << ws.error().text();
        auto j = nlohmann::json::parse(readOk(**ws));
        // SNI carries names only: an address goes without it.
        if (std::string(c.host) == "127.0.0.1")
            EXPECT_TRUE(j["sni"].is_null()) << j["sni"];
        else
            EXPECT_EQ(j["sni"], c.host);
        ASSERT_FALSE((*ws)->writeText("over tls"));
        EXPECT_EQ(readOk(**ws), "over tls");
    }
}

TEST_F(WebSocketTest, ThroughTinyproxyForWsAndWss) {
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy_->port());
    auto o = options({{"http_proxy", proxyUrl}, {"https_proxy", proxyUrl}});

    auto ws = dialOk(remoteUrl("/echo"), o);
    ASSERT_FALSE(ws->writeText("via proxy"));
    EXPECT_EQ(readOk(*ws), "via proxy");

    auto wss = dialOk("wss://0.0.0.0:" + std::to_string(good_->port) + "/echo", o);
    ASSERT_FALSE(wss->writeText("via proxy, tls"));
    EXPECT_EQ(readOk(*wss), "via proxy, tls");

    std::string log = proxy_->log();
    EXPECT_NE(log.find("CONNECT 0.0.0.0:" + std::to_string(plain_->port)), std::string::npos)
        << log;
    EXPECT_NE(log.find("CONNECT 0.0.0.0:" + std::to_string(good_->port)), std::string::npos) << log;
}

TEST_F(WebSocketTest, ProxyCredentialsAndRefusals) {
    std::string authUrl = "http://agent:s3cret@127.0.0.1:" + std::to_string(authProxy_->port());
    auto ws = dialOk(remoteUrl("/echo"), options({{"http_proxy", authUrl}}));
    ASSERT_FALSE(ws->writeText("authorised"));
    EXPECT_EQ(readOk(*ws), "authorised");

    std::string noAuth = "http://127.0.0.1:" + std::to_string(authProxy_->port());
    auto refused = dialWebSocket(remoteUrl("/echo"), options({{"http_proxy", noAuth}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text().rfind(
                  "proxy CONNECT 127.0.0.1:" + std::to_string(authProxy_->port()) + ": 407", 0),
              0u)
        << refused.error().text();

    // A port the proxy does not allow CONNECT to.
    uint16_t other = test::freePort();
    std::string open = "http://127.0.0.1:" + std::to_string(proxy_->port());
    auto forbidden = dialWebSocket("ws://0.0.0.0:" + std::to_string(other) + "/",
                                   options({{"http_proxy", open}}));
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().text().rfind(
                  "proxy CONNECT 127.0.0.1:" + std::to_string(proxy_->port()) + ": 403", 0),
              0u)
        << forbidden.error().text();
}

TEST_F(WebSocketTest, NoProxyGoesDirect) {
    uint16_t dead = test::freePort();
    std::string deadProxy = "http://127.0.0.1:" + std::to_string(dead);
    auto viaDead = dialWebSocket(remoteUrl("/echo"), options({{"http_proxy", deadProxy}}));
    ASSERT_FALSE(viaDead.ok());
    EXPECT_EQ(viaDead.error().text(),
              "connect 127.0.0.1:" + std::to_string(dead) + ": Connection refused");

    auto direct =
        dialWebSocket(remoteUrl("/echo"),
                      options({{"http_proxy", deadProxy}, {"no_proxy", "localhost,0.0.0.0"}}));
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    ASSERT_FALSE((*direct)->writeText("direct"));
    EXPECT_EQ(readOk(**direct), "direct");
}

TEST_F(WebSocketTest, LoopbackNeverGoesThroughAProxy) {
    std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
    bool v6 = test::haveIpv6Loopback();
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"})
        for (const char* noProxy : {"", "example.com,10.0.0.0/8"})
            for (bool tls : {false, true}) {
                SCOPED_TRACE(std::string(host) + " no_proxy=\"" + noProxy + "\"" +
                             (tls ? " over TLS" : ""));
                if (std::string(host) == "[::1]" && !v6) continue;
                std::string url = std::string(tls ? "wss://" : "ws://") + host + ":" +
                                  std::to_string(tls ? good_->port : plain_->port) + "/echo";
                auto ws = dialWebSocket(
                    url,
                    options({{"http_proxy", dead}, {"https_proxy", dead}, {"no_proxy", noProxy}}));
                ASSERT_TRUE(ws.ok()) << ws.error().text();
                ASSERT_FALSE((*ws)->writeText("direct"));
                EXPECT_EQ(readOk(**ws), "direct");
            }
}

TEST_F(WebSocketTest, DroppingAnOpenConnectionJoinsCleanly) {
    // No close(): the last reference going away must stop the I/O thread.
    for (int i = 0; i < 20; ++i) {
        auto ws = dialOk(plainUrl("/echo-pings"), options());
        ASSERT_FALSE(ws->writeText("bye"));
    }
}

}  // namespace
}  // namespace qr::net
