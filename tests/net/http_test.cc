// httpGet against a real HTTP server (Python's http.server), over TLS with a
// CA made for the test, and through a real proxy (tinyproxy).
#include "net/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "peers.h"

namespace qr::net {
namespace {

using namespace std::chrono_literals;
using test::envOf;

class HttpGetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        ca_ = new test::TestCa(test::makeTestCa(*dir_));
        plain_ = new test::PyServer(test::startPyServer("http_server.py"));
        tls_ =
            new test::PyServer(test::startPyServer("http_server.py", ca_->goodCert, ca_->goodKey));
        wrong_ = new test::PyServer(
            test::startPyServer("http_server.py", ca_->wrongCert, ca_->wrongKey));
        proxy_ = new test::Tinyproxy(*dir_, "http", {tls_->port});
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete wrong_;
        delete tls_;
        delete plain_;
        delete ca_;
        delete dir_;
    }

    static std::string plain(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(plain_->port) + path;
    }
    static std::string tls(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(tls_->port) + path;
    }
    // The same servers by an address that is not loopback: proxies apply.
    static std::string remote(const std::string& path) {
        return "http://0.0.0.0:" + std::to_string(plain_->port) + path;
    }
    static std::string remoteTls(const std::string& path) {
        return "https://0.0.0.0:" + std::to_string(tls_->port) + path;
    }
    static HttpOptions options(std::map<std::string, std::string> env = {}) {
        HttpOptions o;
        o.caFile = ca_->caFile;
        o.env = envOf(std::move(env));
        o.timeout = 10s;
        return o;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::TestCa* ca_ = nullptr;
    static inline test::PyServer* plain_ = nullptr;
    static inline test::PyServer* tls_ = nullptr;
    static inline test::PyServer* wrong_ = nullptr;
    static inline test::Tinyproxy* proxy_ = nullptr;
};

struct BodyCase {
    const char* name;
    std::string path;
    std::string want;
};

TEST_F(HttpGetTest, ReturnsTheBodyWhateverTheStatus) {
    const BodyCase cases[] = {
        {"plain 200", "/hello", "hello"},
        {"redirects followed", "/redirect/3", "arrived"},
        {"ten redirects are fine", "/redirect/10", "arrived"},
        {"error status keeps its body", "/status/500", "{\"error\":\"status 500\"}"},
        {"not found keeps its body", "/status/404", "{\"error\":\"status 404\"}"},
        {"body cut off mid-way", "/cut", "0123456789"},
    };
    for (const auto& c : cases) {
        auto body = httpGet(plain(c.path), options());
        ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().text();
        EXPECT_EQ(*body, c.want) << c.name;
    }
}

TEST_F(HttpGetTest, EscapesTheAddressInsteadOfRefusingIt) {
    const BodyCase cases[] = {
        {"blank in the path", "/path/a b/config", "/path/a%20b/config"},
        {"non-ASCII and specials", "/path/\xc3\xbc/\"x\"|{y}", "/path/%C3%BC/%22x%22%7C%7By%7D"},
        {"blank in the query", "/path/q?x=a b", "/path/q?x=a%20b"},
        {"escapes kept", "/path/a%20b", "/path/a%20b"},
    };
    for (const auto& c : cases) {
        auto body = httpGet(plain(c.path), options());
        ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().text();
        EXPECT_EQ(*body, c.want) << c.name;
    }
}

TEST_F(HttpGetTest, BodiesAboveTheLimitFail) {
    struct Case {
        std::string path;
        size_t maxBody;
        bool ok;
    } cases[] = {
        {"/pad/1048576", 1 << 20, true},
        {"/pad/1048577", 1 << 20, false},
        {"/pad-unannounced/1048576", 1 << 20, true},
        {"/pad-unannounced/1048577", 1 << 20, false},
        {"/endless", 1 << 20, false},
        {"/hello", 5, true},
        {"/hello", 4, false},
        {"/redirect/2", 7, true},  // each hop's body counts alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.maxBody));
        auto o = options();
        o.maxBody = c.maxBody;
        auto body = httpGet(plain(c.path), o);
        EXPECT_EQ(body.ok(), c.ok) << (body.ok() ? "" : body.error().text());
        if (body.ok()) {
            EXPECT_LE(body->size(), c.maxBody);
        } else {
            EXPECT_EQ(body.error().text(), "GET " + plain(c.path) + ": response body larger than " +
                                               std::to_string(c.maxBody) + " bytes");
        }
    }
}

TEST_F(HttpGetTest, TooManyRedirectsFail) {
    auto body = httpGet(plain("/redirect/11"), options());
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.error().text().find("stopped after 10 redirects"), std::string::npos)
        << body.error().text();
}

TEST_F(HttpGetTest, SendsNoHeadersOfItsOwn) {
    auto body = httpGet(plain("/headers"), options());
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, "Host: 127.0.0.1:" + std::to_string(plain_->port) + "\nAccept: */*\n");
}

TEST_F(HttpGetTest, TimeoutBoundsTheWholeFetch) {
    auto o = options();
    o.timeout = 400ms;

    // Silent before the headers: an error, after about the time-out.
    test::SilentListener silent;
    auto start = std::chrono::steady_clock::now();
    auto body = httpGet("http://127.0.0.1:" + std::to_string(silent.port()) + "/config", o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.error().text().find("timed out"), std::string::npos) << body.error().text();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);

    // Silent in the middle of the body: what came is returned.
    start = std::chrono::steady_clock::now();
    body = httpGet(plain("/stall"), o);
    took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, "01234");
    EXPECT_LT(took, 5s);
}

TEST_F(HttpGetTest, TransportFailuresAreErrors) {
    uint16_t refused = test::freePort();
    struct Case {
        std::string url;
        std::string want;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(refused) + "/config", "Couldn't connect"},
        {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: "},
        {"not a url", "GET not a url: "},
        {tls("/hello").replace(0, 5, "http"), "GET http://"},  // TLS port spoken to in clear
    };
    for (const auto& c : cases) {
        auto body = httpGet(c.url, options());
        if (c.url.rfind("http://127.0.0.1:" + std::to_string(tls_->port), 0) == 0) {
            // The TLS server drops the garbage; there was no response head.
            ASSERT_FALSE(body.ok()) << c.url << " gave " << *body;
            continue;
        }
        ASSERT_FALSE(body.ok()) << c.url;
        EXPECT_NE(body.error().text().find(c.want), std::string::npos) << body.error().text();
    }
}

TEST_F(HttpGetTest, TlsVerified) {
    auto ok = httpGet(tls("/hello"), options());
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(*ok, "hello");

    auto byName = httpGet("https://localhost:" + std::to_string(tls_->port) + "/hello", options());
    ASSERT_TRUE(byName.ok()) << byName.error().text();

    auto wrongHost =
        httpGet("https://127.0.0.1:" + std::to_string(wrong_->port) + "/hello", options());
    ASSERT_FALSE(wrongHost.ok());
    EXPECT_NE(wrongHost.error().text().find("127.0.0.1"), std::string::npos)
        << wrongHost.error().text();

    auto untrusted = options();
    untrusted.caFile.clear();
    auto unknownCa = httpGet(tls("/hello"), untrusted);
    ASSERT_FALSE(unknownCa.ok());
    EXPECT_NE(unknownCa.error().text().find("certificate"), std::string::npos)
        << unknownCa.error().text();
}

TEST_F(HttpGetTest, ThroughTinyproxy) {
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy_->port());
    auto o = options({{"http_proxy", proxyUrl}, {"https_proxy", proxyUrl}});

    // Plain http is forwarded by the proxy, which announces itself in Via.
    auto body = httpGet(remote("/headers"), o);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_NE(body->find("Via: 1.1 "), std::string::npos) << *body;

    // https goes through CONNECT, with the certificate still verified.
    auto secure = httpGet(remoteTls("/redirect/2"), o);
    ASSERT_TRUE(secure.ok()) << secure.error().text();
    EXPECT_EQ(*secure, "arrived");
    EXPECT_NE(proxy_->log().find("CONNECT 0.0.0.0:" + std::to_string(tls_->port)),
              std::string::npos)
        << proxy_->log();

    // A redirect from http to https picks the https proxy for the second hop.
    std::string target = remoteTls("/hello");
    auto hop = httpGet(plain("/to?" + target), options({{"https_proxy", proxyUrl}}));
    ASSERT_TRUE(hop.ok()) << hop.error().text();
    EXPECT_EQ(*hop, "hello");

    // no_proxy wins over a dead proxy.
    std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
    auto viaDead = httpGet(remote("/hello"), options({{"http_proxy", dead}}));
    EXPECT_FALSE(viaDead.ok());
    auto direct =
        httpGet(remote("/hello"), options({{"http_proxy", dead}, {"no_proxy", "0.0.0.0"}}));
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    EXPECT_EQ(*direct, "hello");
}

TEST_F(HttpGetTest, LoopbackNeverGoesThroughAProxy) {
    std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
    bool v6 = test::haveIpv6Loopback();
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"})
        for (const char* noProxy : {"", "example.com,10.0.0.0/8"})
            for (bool secure : {false, true}) {
                SCOPED_TRACE(std::string(host) + " no_proxy=\"" + noProxy + "\"" +
                             (secure ? " over TLS" : ""));
                if (std::string(host) == "[::1]" && !v6) continue;
                std::string url = std::string(secure ? "https://" : "http://") + host + ":" +
                                  std::to_string(secure ? tls_->port : plain_->port) + "/hello";
                auto body = httpGet(
                    url,
                    options({{"http_proxy", dead}, {"https_proxy", dead}, {"no_proxy", noProxy}}));
                ASSERT_TRUE(body.ok()) << body.error().text();
                EXPECT_EQ(*body, "hello");
            }
}

TEST_F(HttpGetTest, LibcurlNeverReadsTheProxyVariablesItself) {
    // The process environment says "dead proxy" and "nothing is exempt"; the
    // Env handed in says otherwise, and only it may count.
    std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
    setenv("http_proxy", dead.c_str(), 1);
    setenv("HTTPS_PROXY", dead.c_str(), 1);
    setenv("no_proxy", "*", 1);
    auto direct = httpGet(remote("/hello"), options());
    auto directTls = httpGet(remoteTls("/hello"), options());
    auto viaDead = httpGet(remote("/hello"), options({{"http_proxy", dead}}));
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    ASSERT_TRUE(directTls.ok()) << directTls.error().text();
    ASSERT_FALSE(viaDead.ok()) << "the process's no_proxy was obeyed";
    EXPECT_NE(viaDead.error().text().find("Couldn't connect"), std::string::npos)
        << viaDead.error().text();
}

TEST_F(HttpGetTest, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto b = httpGet(i % 2 ? plain("/hello") : tls("/hello"), options());
                if (b.ok() && *b == "hello") ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace qr::net
