#include "totp/totp.h"

#include <gtest/gtest.h>

#include "totp/base32.h"

using namespace qr::totp;

namespace {

// RFC 6238's SHA-1 key "12345678901234567890" in Base32.
const std::string rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc6238Sha1Vectors) {
    struct V {
        uint64_t time;
        const char* code;
    };
    const V vectors[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                         {1234567890, "005924"}, {2000000000, "279037"}, {20000000000ull, "353130"}};
    for (auto v : vectors) EXPECT_EQ(generate(rfcSecret, v.time / 30), v.code) << v.time;
}

TEST(Totp, SecretNormalisation) {
    std::string canonical = generate(rfcSecret, 37037036);
    EXPECT_EQ(generate("  gezdgnbvgy3tqojqgezdgnbvgy3tqojq \n", 37037036), canonical);
    // Unpadded and padded forms of a 10-byte key agree.
    std::string padded = base32Encode("1234567890");
    std::string unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(generate(unpadded, 1), generate(padded, 1));
    // Counters 0 and 1 cover times 0-29 and 30-59.
    EXPECT_EQ(generate(rfcSecret, 29 / 30), generate(rfcSecret, 0));
    EXPECT_NE(generate(rfcSecret, 30 / 30), generate(rfcSecret, 0));
    for (const char* bad : {"not base32!", "GEZDGNB1", "A", "========"}) EXPECT_EQ(generate(bad, 1), "") << bad;
    EXPECT_EQ(Now("!!"), "");
    EXPECT_EQ(Now(rfcSecret).size(), 6u);
}

TEST(Totp, NewSecretIs32Base32Characters) {
    std::string s = NewSecret();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    auto raw = base32Decode(s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 20u);
    EXPECT_NE(NewSecret(), s);
}

TEST(Totp, Base32RoundTripAndStrictness) {
    for (std::string in : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto out = base32Decode(base32Encode(in));
        ASSERT_TRUE(out) << in;
        EXPECT_EQ(*out, in);
    }
    EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI======");
    EXPECT_FALSE(base32Decode("MZXW6YT"));        // not a multiple of 8
    EXPECT_FALSE(base32Decode("MZ=W6YTB"));       // padding inside
    EXPECT_FALSE(base32Decode("M======="));       // one symbol is no byte
    EXPECT_FALSE(base32Decode("MZXW6YTB0ABCDEFG"));  // '0' is not in the alphabet
}

TEST(Totp, UriEscaping) {
    EXPECT_EQ(URI("JBSWY3DPEHPK3PXP", "host", "Quorvale远程助手"),
              "otpauth://totp/Quorvale%E8%BF%9C%E7%A8%8B%E5%8A%A9%E6%89%8B:host?"
              "issuer=Quorvale%E8%BF%9C%E7%A8%8B%E5%8A%A9%E6%89%8B&secret=JBSWY3DPEHPK3PXP");
    struct E {
        const char* in;
        const char* path;
        const char* query;
    };
    const E cases[] = {
        {"a:b@c", "a:b@c", "a%3Ab%40c"},
        {"my host", "my%20host", "my+host"},
        {"x/y;z,w?", "x%2Fy%3Bz%2Cw%3F", "x%2Fy%3Bz%2Cw%3F"},
        {"$&+=", "$&+=", "%24%26%2B%3D"},
        {"-._~", "-._~", "-._~"},
        {"%#", "%25%23", "%25%23"},
    };
    for (auto c : cases) {
        EXPECT_EQ(escapePathSegment(c.in), c.path) << c.in;
        EXPECT_EQ(escapeQueryComponent(c.in), c.query) << c.in;
    }
}

}  // namespace
