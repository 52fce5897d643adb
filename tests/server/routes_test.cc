#include "server/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace qr::server {
namespace {

using testsupport::TempDir;

std::string header(const HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return {};
}

// The routes' answer; every route here answers at once.
HttpResponse serve(const Routes& routes, const HttpRequest& req) {
    std::optional<HttpResponse> out;
    routes.handle(req, [&](HttpResponse r) { out = std::move(r); });
    EXPECT_TRUE(out);
    return out ? *out : HttpResponse{};
}

class RoutesTest : public ::testing::Test {
  protected:
    RoutesTest() {
        write("console.html", "<!doctype html>");
        write("console.js", "export {};");
        write(".hidden.js", "secret");
        write("notes.txt", "text");
        ::mkdir(web_.file("lib").c_str(), 0755);
        write("lib/a.js", "a");
        std::ofstream(outside_.file("x.js")) << "outside";
    }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(web_.file(name)) << body;
    }
    HttpResponse get(const std::string& target, const std::string& auth = {}) {
        return serve(routes_, {"GET", target, auth});
    }

    TempDir web_{"qr-web"};
    TempDir outside_{"qr-outside"};
    std::vector<Hub::DeviceStatus> devices_{{"dev1", "box \"1\"", true}};
    Routes routes_{RoutesConfig{R"({"iceServers":[]})", "s3cret", web_.path(), {}},
                   [this](auto done) { done(devices_); }};
};

TEST_F(RoutesTest, StaticFiles) {
    struct Case {
        std::string target;
        int status;
        std::string type;
    } cases[] = {
        {"/console.html", 200, "text/html; charset=utf-8"},
        {"/console.html?x=1", 200, "text/html; charset=utf-8"},
        {"/console.js", 200, "text/javascript; charset=utf-8"},
        {"/lib/a.js", 200, "text/javascript; charset=utf-8"},
        {"/missing.js", 404, "application/json"},
        {"/notes.txt", 404, "application/json"},  // not a console file type
        {"/.hidden.js", 404, "application/json"},
        {"/../" + outside_.path().substr(5) + "/x.js", 404, "application/json"},
        {"/lib/../console.js", 404, "application/json"},
        {"/lib//a.js", 404, "application/json"},
        {"/%2e%2e/x.js", 404, "application/json"},
        {"/lib", 404, "application/json"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.contentType, c.type) << c.target;
    }
    auto html = get("/console.html");
    EXPECT_EQ(html.body, "<!doctype html>");
    EXPECT_NE(header(html, "Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    auto root = get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(header(root, "Location"), "/console.html");
}

TEST_F(RoutesTest, ConfigAndMethods) {
    auto r = get("/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"iceServers\":[]}\n");
    EXPECT_EQ(serve(routes_, {"POST", "/config", ""}).status, 405);
    EXPECT_EQ(serve(routes_, {"HEAD", "/config", ""}).status, 200);
}

TEST_F(RoutesTest, DevicesNeedTheToken) {
    EXPECT_EQ(get("/devices").status, 401);
    EXPECT_EQ(header(get("/devices"), "WWW-Authenticate"), "Bearer");
    EXPECT_EQ(get("/devices", "Bearer wrong").status, 401);
    EXPECT_EQ(get("/devices", "s3cret").status, 401);
    EXPECT_EQ(get("/devices", "Bearer s3cret ").status, 401);
    auto ok = get("/devices", "Bearer s3cret");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body,
              "{\"devices\":[{\"session\":\"dev1\",\"name\":\"box \\\"1\\\"\",\"busy\":true}]}\n");
}

TEST_F(RoutesTest, Healthz) {
    for (const char* method : {"GET", "HEAD"}) {
        auto r = serve(routes_, {method, "/healthz", ""});
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    }
    EXPECT_EQ(serve(routes_, {"POST", "/healthz", ""}).status, 405);
}

// A fresh body per request where one is made per request; a failure to make
// it is no answer of the static one.
TEST(Routes, ConfigMadePerRequest) {
    int calls = 0;
    bool fail = false;
    RoutesConfig rc{"{\"static\":1}", "", "", {}};
    rc.iceBody = [&]() -> Result<std::string> {
        if (fail) return Error("no");
        return "{\"n\":" + std::to_string(++calls) + "}";
    };
    Routes r(rc, [](auto done) { done(std::vector<Hub::DeviceStatus>{}); });
    EXPECT_EQ(serve(r, {"GET", "/config", ""}).body, "{\"n\":1}\n");
    auto second = serve(r, {"GET", "/config?x", ""});
    EXPECT_EQ(second.body, "{\"n\":2}\n");
    EXPECT_EQ(header(second, "Cache-Control"), "no-store");
    fail = true;
    auto failed = serve(r, {"GET", "/config", ""});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"no ICE configuration\"}\n");
}

TEST(Routes, DevicesDisabledWithoutToken) {
    Routes r(RoutesConfig{"{}", "", "", {}},
             [](auto done) { done(std::vector<Hub::DeviceStatus>{}); });
    auto res = serve(r, {"GET", "/devices", "Bearer "});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"error\":\"device list disabled\"}\n");
    EXPECT_EQ(serve(r, {"GET", "/console.html", ""}).status, 404);
}

TEST(Routes, HealthFollowsTheRegistry) {
    bool healthy = true;
    Routes r(
        RoutesConfig{"{}", "t", "", {}}, [](auto done) { done(Error("registry down")); },
        [&] { return healthy; });
    EXPECT_EQ(serve(r, {"GET", "/healthz", ""}).status, 200);
    healthy = false;
    auto sick = serve(r, {"GET", "/healthz", ""});
    EXPECT_EQ(sick.status, 503);
    EXPECT_EQ(sick.body, "{\"error\":\"registry unavailable\"}\n");
    EXPECT_EQ(serve(r, {"GET", "/devices", "Bearer t"}).status, 503);
    Routes plain(RoutesConfig{"{}", "", "", {}},
                 [](auto done) { done(std::vector<Hub::DeviceStatus>{}); });
    EXPECT_EQ(serve(plain, {"GET", "/healthz", ""}).status, 200);
}

}  // namespace
}  // namespace qr::server
