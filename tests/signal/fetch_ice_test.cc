#include "signal/fetch_ice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "peers.h"
#include "support/proc_status.h"

using namespace qr::signal;

namespace {

struct BodyCase {
    const char* body;
    bool ok;
    std::vector<qr::rtc::IceServer> want;
};

bool same(const std::vector<qr::rtc::IceServer>& a, const std::vector<qr::rtc::IceServer>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].urls != b[i].urls || a[i].username != b[i].username ||
            a[i].credential != b[i].credential)
            return false;
    return true;
}

TEST(IceFromBody, Table) {
    const BodyCase cases[] = {
        {R"({"iceServers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478?transport=udp","turns:t:5349"],"username":"u","credential":"c"}]})",
         true,
         {{{"stun:s:3478"}, "", ""}, {{"turn:t:3478?transport=udp", "turns:t:5349"}, "u", "c"}}},
        {R"({"iceServers":[{"urls":["turn:t"],"credential":"only"}]})",
         true,
         {{{"turn:t"}, "", ""}}},
        {R"({"ICESERVERS":[{"URLS":["stun:x"]}]})", true, {{{"stun:x"}, "", ""}}},
        {R"({})", true, {}},
        {R"({"error":"forbidden"})", true, {}},
        {R"({"iceServers":[]})", true, {}},
        {R"({"iceServers":null})", true, {}},
        {R"({"iceServers":[{"urls":"stun:x"}]})", false, {}},
        {R"({"iceServers":[{"urls":[1]}]})", false, {}},
        {R"({"iceServers":{"urls":["stun:x"]}})", false, {}},
        {"<html>502</html>", false, {}},
        {R"({"iceServers":[{"urls":["stun:x"]},{"urls":["stun:y"])", false, {}},  // cut off mid-way
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto r = iceFromBody(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.body;
        if (r && c.ok) {
            EXPECT_TRUE(same(*r, c.want)) << c.body;
        }
    }
}

std::vector<std::string> captureLog(const std::function<void()>& f) {
    std::vector<std::string> lines;
    {
        qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
        f();
    }
    return lines;
}

std::string serversJson(int n, int urls, size_t urlLen, size_t userLen = 1, size_t credLen = 1) {
    std::string url = "stun:" + std::string(urlLen > 5 ? urlLen - 5 : 0, 's');
    std::string out = R"({"iceServers":[)";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += R"({"urls":[)";
        for (int j = 0; j < urls; ++j) out += (j ? ",\"" : "\"") + url + "\"";
        out += R"(],"username":")" + std::string(userLen, 'u') + R"(","credential":")" +
               std::string(credLen, 'c') + R"("})";
    }
    return out + "]}";
}

TEST(IceFromBody, ListsAreCappedWithOneWarning) {
    const std::string warn = "warning: ICE config: dropped ";
    const std::string limits =
        " beyond the limits (32 servers, 16 URLs each, 1024 bytes per string)\n";
    struct Case {
        const char* name;
        std::string body;
        size_t servers;       // kept
        size_t urlsOfFirst;   // kept URLs of the first server
        std::string warning;  // "" when nothing is dropped
    } cases[] = {
        {"at the limits", serversJson(32, 16, 1024, 1024, 1024), 32, 16, ""},
        {"one server too many", serversJson(33, 1, 10), 32, 1,
         warn + "1 servers and 0 URLs" + limits},
        {"one URL too many", serversJson(1, 17, 10), 1, 16, warn + "0 servers and 1 URLs" + limits},
        {"URL too long", serversJson(1, 2, 1025), 0, 0, warn + "1 servers and 2 URLs" + limits},
        {"user name too long", serversJson(2, 1, 10, 1025), 0, 0,
         warn + "2 servers and 0 URLs" + limits},
        {"credential too long", serversJson(1, 1, 10, 1, 1025), 0, 0,
         warn + "1 servers and 0 URLs" + limits},
        {"everything at once", serversJson(1000, 100, 10), 32, 16,
         warn + "968 servers and 2688 URLs" + limits},
        {"long URL among good ones",
         R"({"iceServers":[{"urls":["stun:a",")" + std::string(2000, 'x') + R"(","stun:b"]}]})", 1,
         2, warn + "0 servers and 1 URLs" + limits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qr::Result<std::vector<qr::rtc::IceServer>> r = qr::Error("not run");
        auto lines = captureLog([&] { r = iceFromBody(c.body); });
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(r->size(), c.servers);
        if (c.servers > 0) {
            EXPECT_EQ((*r)[0].urls.size(), c.urlsOfFirst);
        }
        for (const auto& s : *r) {
            EXPECT_LE(s.urls.size(), 16u);
            for (const auto& u : s.urls) EXPECT_LE(u.size(), 1024u);
            EXPECT_LE(s.username.size(), 1024u);
            EXPECT_LE(s.credential.size(), 1024u);
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.warning);
        }
    }
    // The servers kept are the first ones, in order.
    auto r = iceFromBody(R"({"iceServers":[{"urls":["stun:)" + std::string(1100, 'x') +
                         R"("]},{"urls":["stun:second"]},{"urls":["stun:third"]}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].urls[0], "stun:second");
    EXPECT_EQ((*r)[1].urls[0], "stun:third");
}

// A one-shot HTTP server on loopback that answers every connection with
// `response` and then closes, recording the request lines.
class OneShotHttp {
  public:
    explicit OneShotHttp(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            request_ = req.substr(0, req.find("\r\n"));
            ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        });
    }
    ~OneShotHttp() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string request() {
        thread_.join();
        return request_;
    }

  private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::jthread thread_;
};

TEST(FetchICE, GetsConfigUnderTheBaseAndIgnoresTheStatus) {
    OneShotHttp srv(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: "
        "56\r\n\r\n"
        R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]}      )");
    auto r = fetchICE(srv.base() + "/sub//");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].urls[0], "stun:127.0.0.1:3478");
    EXPECT_EQ(srv.request(), "GET /sub/config HTTP/1.1");
}

TEST(FetchICE, BaseWithABlankInItsPathIsEscaped) {
    OneShotHttp srv(
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"]}]}");
    auto r = fetchICE(srv.base() + "/my server/");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(srv.request(), "GET /my%20server/config HTTP/1.1");
}

TEST(FetchICE, BodyCutOffIsDecodedAsFarAsItCame) {
    // Announces more than it sends: the JSON is complete, the body is not.
    OneShotHttp srv(
        "HTTP/1.1 200 OK\r\nContent-Length: "
        "1000\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"]}]}");
    auto r = fetchICE(srv.base());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    OneShotHttp broken(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"");
    auto b = fetchICE(broken.base());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text().starts_with("json: ")) << b.error().text();
}

TEST(FetchICE, TransportFailureIsAnError) {
    auto r = fetchICE("http://127.0.0.1:1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("GET http://127.0.0.1:1/config: "))
        << r.error().text();
}

// What one fetch did, measured in a child process of its own so that the
// peak resident memory is the fetch's alone.
struct Measured {
    bool ok = false;
    std::string error;
    size_t servers = 0;
    long peakKiB = -1;  // VmHWM growth over the RSS before the fetch
    long millis = -1;
};

Measured measureFetch(const std::string& base) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Start from the memory actually in use: give back what is free and
        // reset the high-water mark to the current RSS.
        malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        long before = qr::testsupport::statusKiB("VmRSS");
        auto start = std::chrono::steady_clock::now();
        auto r = fetchICE(base);
        long millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        long peak = qr::testsupport::statusKiB("VmHWM");
        std::string out = std::to_string(r ? 1 : 0) + "\n" + std::to_string(r ? r->size() : 0) +
                          "\n" + std::to_string(peak - before) + "\n" + std::to_string(millis) +
                          "\n" + (r ? std::string() : r.error().text().substr(0, 300));
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    std::istringstream in(got);
    std::string okLine;
    if (!std::getline(in, okLine)) throw std::runtime_error("the fetch child reported nothing");
    m.ok = okLine == "1";
    in >> m.servers >> m.peakKiB >> m.millis;
    in.ignore();
    std::getline(in, m.error);
    return m;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeaningful = false;  // ASan keeps freed memory in quarantine
#else
constexpr bool kRssMeaningful = true;
#endif

class FetchICEHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new qr::net::test::PyServer(qr::net::test::startPyServer("http_server.py"));
    }
    static void TearDownTestSuite() { delete server_; }
    static std::string base(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->port) + path;
    }
    static inline qr::net::test::PyServer* server_ = nullptr;
};

TEST_F(FetchICEHostile, BodiesAndListsStayBoundedInMemoryAndTime) {
    const std::string tooBig = "response body larger than 1048576 bytes";
    struct Case {
        const char* name;
        std::string path;  // the base: fetchICE asks for it followed by "/config"
        bool ok;
        size_t servers;
        std::string errorPart;
        long maxPeakMiB;
    } cases[] = {
        {"2 MiB announced", "/pad/2097152", false, 0, tooBig, 16},
        {"2 MiB unannounced", "/pad-unannounced/2097152", false, 0, tooBig, 16},
        {"1 GiB announced", "/pad/1073741824", false, 0, tooBig, 16},
        {"endless chunked", "/endless", false, 0, tooBig, 16},
        {"just under the cap", "/pad/1048576", true, 0, "", 64},
        {"1000 servers of 100 URLs", "/ice/1000/100/10", false, 0, tooBig, 16},
        {"huge list under the cap", "/ice/40/60/400", true, 32, "", 64},
        {"most entries 1 MiB holds", "/ice-tiny/1048000", true, 32, "", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Measured m = measureFetch(base(c.path));
        std::printf(
            "[ measured ] %-26s -> %s, peak RSS +%ld KiB, %ld ms\n", c.name,
            m.ok ? ("ok, " + std::to_string(m.servers) + " servers").c_str() : m.error.c_str(),
            m.peakKiB, m.millis);
        EXPECT_EQ(m.ok, c.ok) << m.error;
        if (c.ok) {
            EXPECT_EQ(m.servers, c.servers);
        } else {
            EXPECT_NE(m.error.find(c.errorPart), std::string::npos) << m.error;
        }
        EXPECT_GE(m.millis, 0);
        EXPECT_LT(m.millis, 5000) << "the 15 s time-out, not the cap, ended it";
        EXPECT_GE(m.peakKiB, 0);
        if (kRssMeaningful) {
            EXPECT_LT(m.peakKiB, c.maxPeakMiB * 1024);
        }
    }
}

}  // namespace
