#include "signal/fetch_ice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
        if (a[i].urls != b[i].urls || a[i].username != b[i].username || a[i].credential != b[i].credential)
            return false;
    return true;
}

TEST(IceFromBody, Table) {
    const BodyCase cases[] = {
        {R"({"iceServers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478?transport=udp","turns:t:5349"],"username":"u","credential":"c"}]})",
         true,
         {{{"stun:s:3478"}, "", ""}, {{"turn:t:3478?transport=udp", "turns:t:5349"}, "u", "c"}}},
        {R"({"iceServers":[{"urls":["turn:t"],"credential":"only"}]})", true, {{{"turn:t"}, "", ""}}},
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
    OneShotHttp srv("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 56\r\n\r\n"
                    R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]}      )");
    auto r = fetchICE(srv.base() + "/sub//");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].urls[0], "stun:127.0.0.1:3478");
    EXPECT_EQ(srv.request(), "GET /sub/config HTTP/1.1");
}

TEST(FetchICE, BaseWithABlankInItsPathIsEscaped) {
    OneShotHttp srv("HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"]}]}");
    auto r = fetchICE(srv.base() + "/my server/");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(srv.request(), "GET /my%20server/config HTTP/1.1");
}

TEST(FetchICE, BodyCutOffIsDecodedAsFarAsItCame) {
    // Announces more than it sends: the JSON is complete, the body is not.
    OneShotHttp srv("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"]}]}");
    auto r = fetchICE(srv.base());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    OneShotHttp broken("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"iceServers\":[{\"urls\":[\"stun:a\"");
    auto b = fetchICE(broken.base());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text().starts_with("json: ")) << b.error().text();
}

TEST(FetchICE, TransportFailureIsAnError) {
    auto r = fetchICE("http://127.0.0.1:1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("GET http://127.0.0.1:1/config: ")) << r.error().text();
}

}  // namespace
