#include "server/admission.h"

#include <gtest/gtest.h>

#include "totp/totp.h"

namespace qr::server {
namespace {

// The RFC 6238 secret "12345678901234567890" in Base32.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(SecretEqual, ComparesWholeValues) {
    EXPECT_TRUE(secretEqual("hunter2", "hunter2"));
    EXPECT_TRUE(secretEqual("", ""));
    EXPECT_FALSE(secretEqual("hunter2", "hunter3"));
    EXPECT_FALSE(secretEqual("hunter2", "hunter"));
    EXPECT_FALSE(secretEqual("", "x"));
}

TEST(TotpAccepts, OneStepEitherSide) {
    const int64_t now = 1111111109;  // an RFC 6238 test time: code 081804
    ASSERT_EQ(totp::generate(kSecret, now / 30), "081804");
    struct Case {
        int64_t stepOffset;
        bool accepted;
    } cases[] = {{0, true}, {-1, true}, {1, true}, {-2, false}, {2, false}};
    for (const auto& c : cases) {
        std::string code = totp::generate(kSecret, static_cast<uint64_t>(now / 30 + c.stepOffset));
        EXPECT_EQ(totpAccepts(kSecret, code, now), c.accepted) << "offset " << c.stepOffset;
    }
    EXPECT_FALSE(totpAccepts(kSecret, "", now));
    EXPECT_FALSE(totpAccepts(kSecret, "81804", now));
    EXPECT_FALSE(totpAccepts(kSecret, "0818040", now));
    EXPECT_FALSE(totpAccepts(kSecret, "08180a", now));
    EXPECT_FALSE(totpAccepts("not base32!", "081804", now));
}

TEST(CredentialsMatch, ByMode) {
    const int64_t now = 1111111109;
    Device oneOff{"123456789", false, "", {}, "", "", 1};
    Device hosting{"dev", true, "box", hashPassword("pw", 1000), "", "", 2};
    Device twoFactor{"dev2", true, "box", hashPassword("pw", 1000), kSecret, "", 3};
    EXPECT_TRUE(credentialsMatch(oneOff, "", "", now));
    EXPECT_TRUE(credentialsMatch(oneOff, "anything", "", now));
    EXPECT_TRUE(credentialsMatch(hosting, "pw", "", now));
    EXPECT_FALSE(credentialsMatch(hosting, "PW", "", now));
    EXPECT_FALSE(credentialsMatch(hosting, "", "", now));
    EXPECT_TRUE(credentialsMatch(twoFactor, "pw", "081804", now));
    EXPECT_FALSE(credentialsMatch(twoFactor, "pw", "", now));
    EXPECT_FALSE(credentialsMatch(twoFactor, "pw", "000000", now));
    EXPECT_FALSE(credentialsMatch(twoFactor, "wrong", "081804", now));
}

TEST(FailureLimiter, SlidingWindowPerKey) {
    using namespace std::chrono_literals;
    FailureLimiter lim(3, 60s);
    auto t0 = FailureLimiter::Clock::time_point{} + 1000s;
    lim.fail("a", t0);
    lim.fail("a", t0 + 10s);
    EXPECT_FALSE(lim.blocked("a", t0 + 10s));
    lim.fail("a", t0 + 20s);
    EXPECT_TRUE(lim.blocked("a", t0 + 20s));
    EXPECT_FALSE(lim.blocked("b", t0 + 20s));
    // The first failure ages out at t0 + 60 s.
    EXPECT_TRUE(lim.blocked("a", t0 + 59s));
    EXPECT_FALSE(lim.blocked("a", t0 + 60s));
    lim.fail("a", t0 + 61s);
    EXPECT_TRUE(lim.blocked("a", t0 + 61s));
    EXPECT_FALSE(lim.blocked("a", t0 + 200s));
}

}  // namespace
}  // namespace qr::server
