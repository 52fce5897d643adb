#include "server/options.h"

#include <gtest/gtest.h>

#include <map>

#include "json/record.h"
#include "server/redis_url.h"

namespace qr::server {
namespace {

using Env = std::map<std::string, std::string>;

std::variant<Options, Exit> parse(const std::vector<std::string>& args, const Env& env = {}) {
    return parseOptions(args, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(ServerOptions, Defaults) {
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    const auto& o = std::get<Options>(r);
    EXPECT_EQ(o.listen, "127.0.0.1:8080");
    EXPECT_FALSE(o.insecure);
    EXPECT_TRUE(o.operatorToken.empty());
    EXPECT_EQ(json::encode(iceConfig(o)), R"({"iceServers":[]})");
}

TEST(ServerOptions, RedisRegistry) {
    auto d = std::get<Options>(parse({}));
    EXPECT_EQ(d.redis, "");
    EXPECT_EQ(d.redisTtl, std::chrono::seconds(10));
    auto o = std::get<Options>(parse(
        {"-redis", "redis://10.0.0.5:6379/3", "-redis-key-file", "/etc/k", "-redis-ttl", "4s"},
        {{"QUORVALE_SIGNAL_REDIS_PASSWORD", "pw"}}));
    EXPECT_EQ(o.redis, "redis://10.0.0.5:6379/3");
    EXPECT_EQ(o.redisKeyFile, "/etc/k");
    EXPECT_EQ(o.redisTtl, std::chrono::seconds(4));
    EXPECT_EQ(o.redisPassword, "pw");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"-redis", "redis://h:1"}, "-redis needs -redis-key-file"},
        {{"-redis", "redis://h:1", "-redis-key-file", "k", "-state", "d.json"},
         "-state and -redis exclude each other"},
        {{"-redis", "redis://:secret-pw@h:1", "-redis-key-file", "k"}, "no credentials in the URL"},
        {{"-redis", "http://h:1", "-redis-key-file", "k"}, "not redis://"},
        {{"-redis", "redis://h:1", "-redis-key-file", "k", "-redis-ttl", "1s"}, "-redis-ttl"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.args[1];
        const auto& e = std::get<Exit>(r);
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.text.find(c.error), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("secret-pw"), std::string::npos) << e.text;
    }
}

TEST(RedisUrl, Forms) {
    struct Case {
        std::string url;
        bool ok;
        std::string host, port;
        int db;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", true, "127.0.0.1", "6379", 0},
        {"redis://cache.example.net:7000/12", true, "cache.example.net", "7000", 12},
        {"redis://[::1]:6379/1", true, "::1", "6379", 1},
        {"redis://host", false, "", "", 0},
        {"redis://host:0", false, "", "", 0},
        {"redis://host:70000", false, "", "", 0},
        {"redis://host:6379/", false, "", "", 0},
        {"redis://host:6379/x", false, "", "", 0},
        {"redis://user:pw@host:6379", false, "", "", 0},
        {"rediss://host:6379", false, "", "", 0},
    };
    for (const auto& c : cases) {
        auto t = parseRedisUrl(c.url);
        EXPECT_EQ(static_cast<bool>(t), c.ok) << c.url;
        if (!t || !c.ok) continue;
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->db, c.db);
        EXPECT_EQ(t->password, "");
    }
}

TEST(ServerOptions, DeviceStateAndConnectionCap) {
    auto d = std::get<Options>(parse({}));
    EXPECT_EQ(d.stateFile, "");
    EXPECT_EQ(d.deviceTtl, std::chrono::hours(24 * 30));
    EXPECT_EQ(d.maxConnsPerAddress, 256);
    auto o = std::get<Options>(
        parse({"-state", "/var/lib/s.json", "-device-ttl", "36h", "-max-conns-per-addr", "9"}));
    EXPECT_EQ(o.stateFile, "/var/lib/s.json");
    EXPECT_EQ(o.deviceTtl, std::chrono::hours(36));
    EXPECT_EQ(o.maxConnsPerAddress, 9);
    struct Case {
        std::string text;
        std::optional<std::chrono::seconds> value;
    } cases[] = {{"90s", std::chrono::seconds(90)},
                 {"15m", std::chrono::minutes(15)},
                 {"2d", std::chrono::hours(48)},
                 {"30", std::nullopt},
                 {"d", std::nullopt},
                 {"-1d", std::nullopt},
                 {"1w", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.value) << c.text;
    EXPECT_EQ(std::get<Exit>(parse({"-device-ttl", "0d"})).status, 2);
    EXPECT_EQ(std::get<Exit>(parse({"-max-conns-per-addr", "0"})).status, 2);
}

TEST(ServerOptions, Refused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string starts;
    } cases[] = {
        {{"-h"}, 0, "Usage of quorvale-signal:"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-listen", "8080"}, 2, "invalid value \"8080\" for flag -listen: not host:port"},
        {{"-listen", "host:99999"}, 2, "invalid value \"host:99999\""},
        {{"-tls-cert", "c.pem"}, 2, "-tls-cert and -tls-key go together"},
        {{"-turn", "turn:t.example"}, 2, "-turn needs -turn-user and -turn-credential"},
        {{"-turn", "turn:t.example", "-turn-user", "u", "-turn-secret-file", "/s"},
         2,
         "-turn-secret-file and -turn-user exclude each other"},
        {{"-turn-secret-file", "/s"}, 2, "-turn-secret-file needs -turn"},
        {{"-turn-ttl", "0s"}, 2, "invalid value \"0s\" for flag -turn-ttl"},
        {{"-turn-ttl", "60"}, 2, "invalid value \"60\" for flag -turn-ttl"},
        {{"-insecure", "extra"}, 2, "unexpected argument \"extra\""},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.args[0];
        EXPECT_EQ(std::get<Exit>(r).status, c.status) << c.args[0];
        EXPECT_EQ(std::get<Exit>(r).text.rfind(c.starts, 0), 0u) << std::get<Exit>(r).text;
    }
}

TEST(ServerOptions, IceServersAndListen) {
    auto r = parse({"-listen", "[::1]:9000", "-stun", " stun:a.example , ,stun:b.example", "-turn",
                    "turn:t.example", "-turn-user", "u", "-turn-credential", "c"});
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    const auto& o = std::get<Options>(r);
    std::string host, port;
    ASSERT_TRUE(splitHostPort(o.listen, host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "9000");
    EXPECT_EQ(json::encode(iceConfig(o)),
              R"({"iceServers":[{"urls":["stun:a.example","stun:b.example"]},)"
              R"({"urls":["turn:t.example"],"username":"u","credential":"c"}]})");
}

TEST(ServerOptions, ShortLivedTurnCredentials) {
    auto d = std::get<Options>(parse({}));
    EXPECT_EQ(d.turnSecretFile, "");
    EXPECT_EQ(d.turnTtl, std::chrono::hours(1));
    auto o = std::get<Options>(
        parse({"-turn", "turn:t.example", "-turn-secret-file", "/etc/s", "-turn-ttl", "20m"}));
    EXPECT_EQ(o.turnSecretFile, "/etc/s");
    EXPECT_EQ(o.turnTtl, std::chrono::minutes(20));
    // Without a credential of its own the entry carries the static pair
    // (here none); with one, that one.
    EXPECT_EQ(json::encode(iceConfig(o)), R"({"iceServers":[{"urls":["turn:t.example"]}]})");
    TurnCredential c{"1734600000:viewer", "1Xep1fZS4e17fzdnRw5glcdUWHU="};
    EXPECT_EQ(json::encode(iceConfig(o, &c)),
              R"({"iceServers":[{"urls":["turn:t.example"],"username":"1734600000:viewer",)"
              R"("credential":"1Xep1fZS4e17fzdnRw5glcdUWHU="}]})");
}

TEST(ServerOptions, SecretsFromTheEnvironment) {
    Env env{{"QUORVALE_SIGNAL_OPERATOR_TOKEN", "from-env"},
            {"QUORVALE_SIGNAL_TURN_CREDENTIAL", "cred-env"}};
    auto fromEnv = std::get<Options>(parse({}, env));
    EXPECT_EQ(fromEnv.operatorToken, "from-env");
    EXPECT_EQ(fromEnv.turnCredential, "cred-env");
    auto flagWins = std::get<Options>(parse({"-operator-token", "from-flag"}, env));
    EXPECT_EQ(flagWins.operatorToken, "from-flag");
    // The usage listing never shows a secret taken from the environment.
    EXPECT_EQ(std::get<Exit>(parse({"-h"}, env)).text.find("from-env"), std::string::npos);
}

}  // namespace
}  // namespace qr::server
