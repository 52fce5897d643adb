// The local device store through its asynchronous interface: every call
// completes inside it; a record's password hash is never replaced, its
// two-factor step only grows, and the file brings both back.
#include "server/local_device_store.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qr::server {
namespace {

// The answer of a call that must complete at once.
template <class T>
struct Answer {
    std::optional<Result<T>> got;
    DeviceStore::Done<T> done() {
        return [this](Result<T> r) { got.emplace(std::move(r)); };
    }
    T value() {
        EXPECT_TRUE(got.has_value()) << "no completion inside the call";
        if (!got) return T();
        EXPECT_TRUE(*got) << got->error().text();
        return *got ? **got : T();
    }
};

DeviceRecord record(const std::string& id, const PasswordHash& pw, int64_t seen) {
    DeviceRecord r;
    r.id = id;
    r.name = "box " + id;
    r.password = pw;
    r.lastSeen = seen;
    return r;
}

bool put(DeviceStore& s, const DeviceRecord& r) {
    Answer<bool> a;
    s.put(r, a.done());
    return a.value();
}

bool claim(DeviceStore& s, const std::string& id, uint64_t step) {
    Answer<bool> a;
    s.claimTotpStep(id, step, a.done());
    return a.value();
}

std::optional<DeviceRecord> find(DeviceStore& s, const std::string& id) {
    Answer<std::optional<DeviceRecord>> a;
    s.find(id, a.done());
    return a.value();
}

TEST(LocalDeviceStore, RecordsStepsAndForgetting) {
    LocalDeviceStore store;
    PasswordHash pw = hashPassword("pw");
    EXPECT_FALSE(find(store, "dev1"));
    EXPECT_FALSE(claim(store, "dev1", 5));  // unknown device
    ASSERT_TRUE(put(store, record("dev1", pw, 100)));

    struct Case {
        uint64_t step;
        bool claimed;
    } steps[] = {{5, true}, {5, false}, {4, false}, {7, true}, {6, false}, {8, true}};
    for (const auto& c : steps) EXPECT_EQ(claim(store, "dev1", c.step), c.claimed) << c.step;

    // A write from an older read keeps the later step; another password
    // hash never replaces the record's.
    DeviceRecord stale = record("dev1", pw, 200);
    stale.totpStep = 5;
    stale.name = "renamed";
    EXPECT_TRUE(put(store, stale));
    auto got = find(store, "dev1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->totpStep, 8u);
    EXPECT_EQ(got->name, "renamed");
    EXPECT_EQ(got->lastSeen, 200);
    EXPECT_FALSE(put(store, record("dev1", hashPassword("pw"), 300)));  // a new salt
    EXPECT_FALSE(put(store, record("dev1", hashPassword("other"), 300)));
    got = find(store, "dev1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lastSeen, 200);
    EXPECT_TRUE(passwordMatches(got->password, "pw"));
    EXPECT_FALSE(passwordMatches(got->password, "other"));

    ASSERT_TRUE(put(store, record("dev2", hashPassword("pw2"), 500)));
    std::optional<Error> forgot;
    store.forgetUnseenSince(300, [&](Error e) { forgot = std::move(e); });
    ASSERT_TRUE(forgot);
    EXPECT_FALSE(*forgot);
    EXPECT_FALSE(find(store, "dev1"));
    EXPECT_TRUE(find(store, "dev2"));
}

TEST(LocalDeviceStore, FileKeepsRecordsAndSteps) {
    testsupport::TempDir dir("qr-devstore");
    const std::string path = dir.file("devices.json");
    {
        auto store = LocalDeviceStore::open(path);
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_TRUE(put(**store, record("dev1", hashPassword("s3cret"), 100)));
        ASSERT_TRUE(claim(**store, "dev1", 42));
    }
    EXPECT_EQ(testsupport::readFile(path).find("s3cret"), std::string::npos);
    auto store = LocalDeviceStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto got = find(**store, "dev1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "box dev1");
    EXPECT_EQ(got->totpStep, 42u);
    EXPECT_TRUE(passwordMatches(got->password, "s3cret"));
    EXPECT_FALSE(claim(**store, "dev1", 42));
}

}  // namespace
}  // namespace qr::server
