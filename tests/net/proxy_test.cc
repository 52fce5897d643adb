#include "net/proxy.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/http.h"
#include "net/url.h"
#include "net/websocket.h"
#include "peers.h"

namespace qr::net {
namespace {

using test::envOf;

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;  // Proxy::url() with "user:password@" when set; "" = direct
};

std::string describe(const std::optional<Proxy>& p) {
    if (!p) return "";
    std::string creds = p->user.empty() ? "" : p->user + ":" + p->password + "@";
    return "http://" + creds + p->hostPort();
}

const ProxyCase kProxyCases[] = {
    {"nothing set", {}, "https://example.com/", ""},
    {"https for https",
     {{"https_proxy", "http://p:3128"}},
     "https://example.com/",
     "http://p:3128"},
    {"https for wss", {{"https_proxy", "http://p:3128"}}, "wss://example.com/ws", "http://p:3128"},
    {"http for http", {{"http_proxy", "http://p:8080"}}, "http://example.com/", "http://p:8080"},
    {"http for ws", {{"http_proxy", "http://p:8080"}}, "ws://example.com/ws", "http://p:8080"},
    {"http not for https", {{"http_proxy", "http://p:8080"}}, "https://example.com/", ""},
    {"https not for ws", {{"https_proxy", "http://p:3128"}}, "ws://example.com/", ""},
    {"upper case", {{"HTTPS_PROXY", "http://P:1"}}, "wss://example.com/", "http://p:1"},
    {"lower case first",
     {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}},
     "https://example.com/",
     "http://low:1"},
    {"empty lower falls to upper",
     {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:2"}},
     "http://example.com/",
     "http://up:2"},
    {"no scheme is http",
     {{"http_proxy", "proxy.lan:3128"}},
     "http://example.com/",
     "http://proxy.lan:3128"},
    {"no port is 80",
     {{"https_proxy", "http://proxy.lan"}},
     "https://example.com/",
     "http://proxy.lan:80"},
    {"credentials decoded",
     {{"https_proxy", "http://us%40r:p%3Aw@proxy:3128"}},
     "https://example.com/",
     "http://us@r:p:w@proxy:3128"},
    {"ipv6 proxy",
     {{"https_proxy", "http://[::1]:3128"}},
     "https://example.com/",
     "http://[::1]:3128"},
    {"no_proxy exact",
     {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
     "https://example.com/",
     ""},
    {"no_proxy subdomain",
     {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
     "https://a.b.example.com/",
     ""},
    {"no_proxy not a suffix of a label",
     {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
     "https://notexample.com/",
     "http://p:1"},
    {"no_proxy leading dot matches domain",
     {{"https_proxy", "p:1"}, {"no_proxy", ".example.com"}},
     "https://example.com/",
     ""},
    {"no_proxy leading dot matches below",
     {{"https_proxy", "p:1"}, {"no_proxy", ".example.com"}},
     "https://www.example.com/",
     ""},
    {"no_proxy star dot",
     {{"https_proxy", "p:1"}, {"no_proxy", "*.example.com"}},
     "https://www.example.com/",
     ""},
    {"no_proxy star", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "https://anything/", ""},
    {"no_proxy list with spaces",
     {{"http_proxy", "p:1"}, {"no_proxy", " a.org , intranet ,b.net"}},
     "ws://intranet:9000/",
     ""},
    {"no_proxy case",
     {{"http_proxy", "p:1"}, {"no_proxy", "EXAMPLE.com"}},
     "http://Example.COM/",
     ""},
    {"no_proxy other host",
     {{"http_proxy", "p:1"}, {"no_proxy", "a.org,b.net"}},
     "http://c.org/",
     "http://p:1"},
    {"no_proxy port matches",
     {{"http_proxy", "p:1"}, {"no_proxy", "example.com:8080"}},
     "http://example.com:8080/",
     ""},
    {"no_proxy port differs",
     {{"http_proxy", "p:1"}, {"no_proxy", "example.com:8080"}},
     "http://example.com/",
     "http://p:1"},
    {"no_proxy default port",
     {{"https_proxy", "p:1"}, {"no_proxy", "example.com:443"}},
     "wss://example.com/",
     ""},
    {"no_proxy ip", {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3:5000/", ""},
    {"no_proxy ip differs",
     {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}},
     "http://10.1.2.4/",
     "http://p:1"},
    {"no_proxy ip with port",
     {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3:5000"}},
     "http://10.1.2.3:5000/",
     ""},
    {"no_proxy ip with other port",
     {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3:5000"}},
     "http://10.1.2.3:5001/",
     "http://p:1"},
    {"no_proxy cidr", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://10.20.30.40/", ""},
    {"no_proxy cidr outside",
     {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
     "ws://11.0.0.1/",
     "http://p:1"},
    {"no_proxy cidr not for names",
     {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
     "ws://ten.example/",
     "http://p:1"},
    {"no_proxy ipv6 bare",
     {{"http_proxy", "p:1"}, {"no_proxy", "fd00::1"}},
     "http://[fd00::1]:80/",
     ""},
    {"no_proxy ipv6 bracket port",
     {{"http_proxy", "p:1"}, {"no_proxy", "[fd00::1]:81"}},
     "http://[fd00::1]:81/",
     ""},
    {"no_proxy ipv6 other address",
     {{"http_proxy", "p:1"}, {"no_proxy", "fd00::1"}},
     "http://[fd00::2]/",
     "http://p:1"},
    {"no_proxy ipv6 cidr",
     {{"http_proxy", "p:1"}, {"no_proxy", "fd00::/8"}},
     "http://[fd12::5]/",
     ""},
    {"no_proxy ipv6 written differently",
     {{"http_proxy", "p:1"}, {"no_proxy", "fd00:0:0:0:0:0:0:1"}},
     "http://[fd00::1]/",
     ""},
    {"upper NO_PROXY",
     {{"http_proxy", "p:1"}, {"NO_PROXY", "example.com"}},
     "http://example.com/",
     ""},
    {"lower no_proxy first",
     {{"http_proxy", "p:1"}, {"no_proxy", "a.org"}, {"NO_PROXY", "example.com"}},
     "http://example.com/",
     "http://p:1"},
    // Loopback goes direct whatever the variables say.
    {"localhost", {{"http_proxy", "p:1"}}, "http://localhost:8080/", ""},
    {"localhost over wss", {{"https_proxy", "p:1"}}, "wss://localhost/ws", ""},
    {"localhost any case trailing dot", {{"http_proxy", "p:1"}}, "ws://LocalHost./ws", ""},
    {"below localhost", {{"http_proxy", "p:1"}}, "http://app.localhost/", ""},
    {"localhost as a label elsewhere",
     {{"http_proxy", "p:1"}},
     "http://localhost.example/",
     "http://p:1"},
    {"ends in localhost", {{"http_proxy", "p:1"}}, "http://notlocalhost/", "http://p:1"},
    {"127.0.0.1", {{"http_proxy", "p:1"}}, "http://127.0.0.1:5000/", ""},
    {"127.0.0.1 over https", {{"https_proxy", "p:1"}}, "https://127.0.0.1/config", ""},
    {"all of 127/8", {{"http_proxy", "p:1"}}, "ws://127.9.8.7/", ""},
    {"128.0.0.1 is not loopback", {{"http_proxy", "p:1"}}, "http://128.0.0.1/", "http://p:1"},
    {"0.0.0.0 is not loopback", {{"http_proxy", "p:1"}}, "http://0.0.0.0/", "http://p:1"},
    {"ipv6 loopback", {{"http_proxy", "p:1"}}, "http://[::1]:8080/", ""},
    {"ipv6 loopback long form", {{"https_proxy", "p:1"}}, "wss://[0:0:0:0:0:0:0:1]/", ""},
    {"ipv4-mapped loopback", {{"http_proxy", "p:1"}}, "http://[::ffff:127.0.0.1]/", ""},
    {"::2 is not loopback", {{"http_proxy", "p:1"}}, "http://[::2]/", "http://p:1"},
    {"localhost with other no_proxy",
     {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
     "http://localhost/",
     ""},
    {"127.0.0.1 with other no_proxy",
     {{"https_proxy", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
     "wss://127.0.0.1:9443/",
     ""},
    {"ipv6 loopback with other no_proxy",
     {{"http_proxy", "p:1"}, {"no_proxy", "fd00::/8"}},
     "ws://[::1]/",
     ""},
    {"localhost with no_proxy naming it",
     {{"http_proxy", "p:1"}, {"no_proxy", "localhost"}},
     "http://localhost/",
     ""},
    {"127.0.0.1 with no_proxy naming it",
     {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1"}},
     "http://127.0.0.1/",
     ""},
    {"ipv6 loopback with no_proxy naming it",
     {{"https_proxy", "p:1"}, {"no_proxy", "[::1]"}},
     "https://[::1]/",
     ""},
    {"loopback with a broken proxy value",
     {{"http_proxy", "socks5://p:1"}},
     "http://127.0.0.1/",
     ""},
    {"other scheme direct",
     {{"http_proxy", "p:1"}, {"https_proxy", "p:2"}},
     "ftp://example.com/",
     ""},
};

class ProxyForTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, Chooses) {
    const ProxyCase& c = GetParam();
    auto got = proxyFor(c.url, envOf(c.env));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(describe(*got), c.want) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyForTest, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

struct BadCase {
    std::map<std::string, std::string> env;
    const char* url;
    const char* wantSubstring;
};

TEST(ProxyFor, Refuses) {
    const BadCase cases[] = {
        {{{"https_proxy", "socks5://p:1080"}},
         "https://example.com/",
         "unsupported proxy scheme \"socks5\""},
        {{{"https_proxy", "https://p:443"}},
         "wss://example.com/",
         "unsupported proxy scheme \"https\""},
        {{{"http_proxy", "http://p:99999"}}, "http://example.com/", "invalid proxy address"},
        {{{"http_proxy", "http://"}}, "http://example.com/", "invalid proxy address"},
        {{}, "not a url", "parse url"},
    };
    for (const auto& c : cases) {
        auto got = proxyFor(c.url, envOf(c.env));
        ASSERT_FALSE(got.ok()) << c.url;
        EXPECT_NE(got.error().text().find(c.wantSubstring), std::string::npos)
            << got.error().text();
    }
}

TEST(ProxyFor, BadProxyIgnoredWhenNoProxyMatches) {
    auto got =
        proxyFor("http://example.com/", envOf({{"http_proxy", "socks5://p"}, {"no_proxy", "*"}}));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(got->has_value());
}

TEST(NoProxy, EmptyAndJunkEntriesMatchNothing) {
    EXPECT_FALSE(noProxyMatches("", "example.com", 80));
    EXPECT_FALSE(noProxyMatches(",,  ,", "example.com", 80));
    EXPECT_FALSE(noProxyMatches(".", "example.com", 80));
    EXPECT_FALSE(noProxyMatches("10.0.0.0/99", "10.0.0.1", 80));
    EXPECT_FALSE(noProxyMatches("example.com:abc", "example.com", 80));
    EXPECT_TRUE(noProxyMatches("example.com.", "example.com", 80));
    EXPECT_FALSE(noProxyMatches("example.com", "[::1]", 80));
    EXPECT_TRUE(noProxyMatches("::1", "[::1]", 80));
}

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* authority;  // the Host header
    const char* target;
};

TEST(ParseUrl, Parts) {
    const UrlCase cases[] = {
        {"ws://Example.COM", "ws", "example.com", 80, "example.com", "/"},
        {"WSS://example.com/ws", "wss", "example.com", 443, "example.com", "/ws"},
        {"ws://example.com:8080/a/ws?x=1&y=%20#frag", "ws", "example.com", 8080, "example.com:8080",
         "/a/ws?x=1&y=%20"},
        {"wss://[::1]:9443/ws", "wss", "::1", 9443, "[::1]:9443", "/ws"},
        {"http://127.0.0.1/config", "http", "127.0.0.1", 80, "127.0.0.1", "/config"},
        {"https://h:443/", "https", "h", 443, "h:443", "/"},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.text);
        ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().text();
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->authority(), c.authority) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
    }
    for (const char* bad : {"", "ws://", "ws://h:70000/", "no scheme", "ws://a b/"})
        EXPECT_FALSE(parseUrl(bad).ok()) << bad;
    EXPECT_TRUE(parseUrl("wss://[::1]/").value().hostIsIp());
    EXPECT_FALSE(parseUrl("wss://localhost/").value().hostIsIp());
}

TEST(ParseUrl, EscapesWhatNeedsEscapingAfterTheHost) {
    struct Case {
        const char* in;
        const char* target;
        const char* text;
    } cases[] = {
        {"http://h/a b/config", "/a%20b/config", "http://h/a%20b/config"},
        {"https://sig.example.com/my server/", "/my%20server/",
         "https://sig.example.com/my%20server/"},
        {"ws://h:8080/a b/ws", "/a%20b/ws", "ws://h:8080/a%20b/ws"},
        {"wss://h/\xc3\xbc/ws?q=a b|c", "/%C3%BC/ws?q=a%20b%7Cc", "wss://h/%C3%BC/ws?q=a%20b%7Cc"},
        {"ws://h/\"<>\\^`{}", "/%22%3C%3E%5C%5E%60%7B%7D", "ws://h/%22%3C%3E%5C%5E%60%7B%7D"},
        {"ws://h/already%20escaped", "/already%20escaped", "ws://h/already%20escaped"},
        {"http://h/keep/;,=+$&@:!*'()~", "/keep/;,=+$&@:!*'()~", "http://h/keep/;,=+$&@:!*'()~"},
        {"http://u:p%40w@h/a b", "/a%20b", "http://u:p%40w@h/a%20b"},
        {"http://h?q=a b", "/?q=a%20b", "http://h/?q=a%20b"},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.in);
        ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->target, c.target) << c.in;
        EXPECT_EQ(u->text, c.text) << c.in;
    }
    // Blanks in the host, and control characters anywhere, are still refused.
    for (const char* bad : {"ws://a b/", "http://h/a\x01b", "http://h/a\nb", "http://h/a\x7f"})
        EXPECT_FALSE(parseUrl(bad).ok()) << bad;
}

TEST(RedactUrl, HidesTheUserInfo) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"http://alice:s3cretPW@proxy.example:99999", "http://***@proxy.example:99999"},
        {"http://alice@proxy.example:3128/", "http://***@proxy.example:3128/"},
        {"alice:s3cretPW@proxy.example:3128", "***@proxy.example:3128"},
        {"alice:s3cretPW@proxy.example:3128/?to=http://x", "***@proxy.example:3128/?to=http://x"},
        {"HTTP+x://u:p@h", "HTTP+x://***@h"},
        {"http://alice:s3c@retPW@proxy.example/x@y", "http://***@proxy.example/x@y"},
        {"https://sig.example.com/a@b?c@d#e@f", "https://sig.example.com/a@b?c@d#e@f"},
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        {"wss://u:p@[::1]:9/ws", "wss://***@[::1]:9/ws"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.want) << c.in;
}

TEST(RedactUrl, NoErrorTextCarriesAProxyOrServerPassword) {
    const std::string refused = std::to_string(test::freePort());
    struct Case {
        const char* name;
        std::function<Error()> run;
        std::string want;  // a part of the error text
    } cases[] = {
        {"proxy port out of range",
         [] {
             return proxyFor("http://example.com/",
                             envOf({{"http_proxy", "http://alice:s3cretPW@proxy.example:99999"}}))
                 .error();
         },
         "invalid proxy address \"http://***@proxy.example:99999\": parse url "
         "\"http://***@proxy.example:99999\""},
        {"proxy without scheme",
         [] {
             return proxyFor("https://example.com/",
                             envOf({{"https_proxy", "alice:s3cretPW@proxy.example:99999"}}))
                 .error();
         },
         "invalid proxy address \"***@proxy.example:99999\""},
        {"proxy scheme refused",
         [] {
             return proxyFor("wss://example.com/",
                             envOf({{"https_proxy", "socks5://alice:s3cretPW@p:1080"}}))
                 .error();
         },
         "unsupported proxy scheme \"socks5\" in \"socks5://***@p:1080\""},
        {"websocket dial with that proxy",
         [] {
             WebSocketOptions o;
             o.env = envOf({{"http_proxy", "http://alice:s3cretPW@proxy.example:99999"}});
             return dialWebSocket("ws://example.com/ws", o).error();
         },
         "http://***@proxy.example:99999"},
        {"http get with that proxy",
         [] {
             HttpOptions o;
             o.env = envOf({{"http_proxy", "http://alice:s3cretPW@proxy.example:99999"}});
             return httpGet("http://example.com/config", o).error();
         },
         "GET http://example.com/config: invalid proxy address \"http://***@proxy.example:99999\""},
        {"server url with credentials that does not parse",
         [] { return httpGet("http://alice:s3cretPW@h:99999/config", HttpOptions{}).error(); },
         "GET http://***@h:99999/config: parse url \"http://***@h:99999/config\""},
        {"server url with credentials, refused",
         [refused] {
             HttpOptions o;
             o.env = envOf({});
             return httpGet("http://alice:s3cretPW@127.0.0.1:" + refused + "/config", o).error();
         },
         "GET http://***@127.0.0.1:" + refused + "/config: "},
        {"websocket url that does not parse",
         [] {
             return dialWebSocket("wss://alice:s3cretPW@h:99999/ws", WebSocketOptions{}).error();
         },
         "parse url \"wss://***@h:99999/ws\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = c.run();
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find(c.want), std::string::npos) << e.text();
        EXPECT_EQ(e.text().find("s3cretPW"), std::string::npos) << e.text();
        EXPECT_EQ(e.text().find("alice"), std::string::npos) << e.text();
    }
}

}  // namespace
}  // namespace qr::net
