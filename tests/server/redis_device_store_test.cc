// The device store over a real redis-server, through two connections as
// two instances would hold them: records shared, another password refused,
// one claim per two-factor step however the two race, and the expiry.
#include "server/redis_device_store.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <set>

#include "cluster.h"

namespace qr::server::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kTtl{3600};
const std::string kKey = "store-key-0123456789abcdef";

class RedisDeviceStoreTest : public ::testing::Test {
  protected:
    RedisDeviceStoreTest() : port_(freePort()) {
        Child::Options o;
        o.searchPath = true;
        redis_ = std::make_unique<Child>(
            std::vector<std::string>{"redis-server", "--port", std::to_string(port_), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                     dir_.path()},
            o);
    }
    void SetUp() override {
        ASSERT_TRUE(redis_->waitForText(Output::Out, "Ready to accept connections", 15s));
        for (RedisClient* c : {&one_, &two_}) c->start([] {}, [](const std::string&) {});
        ASSERT_TRUE(runUntil([&] { return one_.ready() && two_.ready(); }));
    }

    // Runs the I/O until `done` holds, at most 10 s.
    bool runUntil(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            ioc_.run_one_for(100ms);
        }
        return true;
    }
    template <class T>
    Result<T> await(const std::function<void(DeviceStore::Done<T>)>& call) {
        std::optional<Result<T>> got;
        call([&](Result<T> r) { got.emplace(std::move(r)); });
        EXPECT_FALSE(got) << "completed inside the call";
        if (!runUntil([&] { return got.has_value(); })) return Error("no answer");
        return std::move(*got);
    }
    RedisReply raw(const std::vector<std::string>& args) {
        std::optional<Result<RedisReply>> got;
        one_.command(args, [&](Result<RedisReply> r) { got.emplace(std::move(r)); });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        return got && *got ? **got : RedisReply{};
    }
    static DeviceRecord record(const PasswordHash& pw, int64_t seen, uint64_t step = 0) {
        DeviceRecord r;
        r.id = "dev1";
        r.name = "box";
        r.password = pw;
        r.lastSeen = seen;
        r.totpStep = step;
        return r;
    }

    testsupport::TempDir dir_{"qr-redis-store"};
    uint16_t port_;
    std::unique_ptr<Child> redis_;
    RedisTarget target_ = [this] {
        RedisTarget t;
        t.host = "127.0.0.1";
        t.port = std::to_string(port_);
        t.db = 1;
        return t;
    }();
    boost::asio::io_context ioc_;
    RedisClient one_{ioc_, target_};
    RedisClient two_{ioc_, target_};
    RedisDeviceStore a_{one_, kKey, kTtl};
    RedisDeviceStore b_{two_, kKey, kTtl};
};

TEST_F(RedisDeviceStoreTest, SharedRecordsAndOneClaimPerStep) {
    auto none = await<std::optional<DeviceRecord>>([&](auto d) { a_.find("dev1", d); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    PasswordHash pw = hashPassword("s3cret-pw");
    auto put = await<bool>([&](auto d) { a_.put(record(pw, 100), d); });
    ASSERT_TRUE(put);
    EXPECT_TRUE(*put);
    auto seen = await<std::optional<DeviceRecord>>([&](auto d) { b_.find("dev1", d); });
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->name, "box");
    EXPECT_EQ((*seen)->lastSeen, 100);
    EXPECT_TRUE(passwordMatches((*seen)->password, "s3cret-pw"));
    auto other = await<bool>([&](auto d) { b_.put(record(hashPassword("mine"), 200), d); });
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    // Both connections claim every step at once: one of them gets it.
    for (uint64_t step = 1; step <= 20; ++step) {
        std::vector<bool> won;
        for (RedisDeviceStore* s : {&a_, &b_})
            s->claimTotpStep("dev1", step, [&](Result<bool> r) { won.push_back(r && *r); });
        ASSERT_TRUE(runUntil([&] { return won.size() == 2; }));
        EXPECT_NE(won[0], won[1]) << step;
    }
    auto old = await<bool>([&](auto d) { a_.claimTotpStep("dev1", 7, d); });
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
    auto unknown = await<bool>([&](auto d) { a_.claimTotpStep("dev2", 7, d); });
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    // A write from an older read keeps the later step.
    ASSERT_TRUE(await<bool>([&](auto d) { b_.put(record(pw, 300, 3), d); }));
    seen = await<std::optional<DeviceRecord>>([&](auto d) { a_.find("dev1", d); });
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->totpStep, 20u);
    EXPECT_EQ((*seen)->lastSeen, 300);

    // What Redis holds: the hash under a keyed name, and its expiry.
    std::string key = a_.deviceKey("dev1");
    EXPECT_EQ(key.find("dev1"), std::string::npos);
    RedisReply all = raw({"HGETALL", key});
    std::set<std::string> fields;
    for (size_t i = 0; i < all.elements.size(); i += 2) {
        fields.insert(all.elements[i].str);
        EXPECT_EQ(all.elements[i + 1].str.find("s3cret-pw"), std::string::npos);
    }
    EXPECT_EQ(fields, (std::set<std::string>{"name", "salt", "hash", "iterations", "lastSeen",
                                             "totpStep"}));
    long long ttl = raw({"TTL", key}).integer;
    EXPECT_GT(ttl, kTtl.count() - 60);
    EXPECT_LE(ttl, kTtl.count());
}

TEST_F(RedisDeviceStoreTest, UnreachableDecidesNothing) {
    redis_->signal(SIGKILL);
    redis_->wait(10s);
    ASSERT_TRUE(runUntil([&] { return !one_.ready(); }));
    EXPECT_FALSE(await<std::optional<DeviceRecord>>([&](auto d) { a_.find("dev1", d); }));
    EXPECT_FALSE(await<bool>([&](auto d) { a_.put(record(hashPassword("pw"), 1), d); }));
    EXPECT_FALSE(await<bool>([&](auto d) { a_.claimTotpStep("dev1", 1, d); }));
}

}  // namespace
}  // namespace qr::server::test
