#include "totp/totp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <regex>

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
    const V vectors[] = {{59, "287082"},         {1111111109, "081804"},
                         {1111111111, "050471"}, {1234567890, "005924"},
                         {2000000000, "279037"}, {20000000000ull, "353130"}};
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
    for (const char* bad : {"not base32!", "GEZDGNB1", "A", "========"})
        EXPECT_EQ(generate(bad, 1), "") << bad;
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

// Makes getrandom(2) fail with ENOSYS in this process, as on a kernel
// without it. Returns false when the filter cannot be installed.
bool breakGetrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A random source that fails ends the program with status 1 and one log
// line that begins "totp: ".
TEST(Totp, NewSecretWithAFailingRandomSourceEndsTheProgram) {
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        if (!breakGetrandom()) ::_exit(3);
        NewSecret();
        ::_exit(0);
    }
    ::close(err[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{err[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(err[0]);
    int st = 0;
    ::kill(pid, SIGKILL);  // a no-op once it has ended
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << text;
    ASSERT_NE(WEXITSTATUS(st), 3) << "seccomp filter refused";
    EXPECT_EQ(WEXITSTATUS(st), 1) << text;
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d totp: getrandom: .+\n)")))
        << text;
}

TEST(Totp, Base32RoundTripAndStrictness) {
    for (std::string in : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto out = base32Decode(base32Encode(in));
        ASSERT_TRUE(out) << in;
        EXPECT_EQ(*out, in);
    }
    EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI======");
    EXPECT_FALSE(base32Decode("MZXW6YT"));           // not a multiple of 8
    EXPECT_FALSE(base32Decode("MZ=W6YTB"));          // padding inside
    EXPECT_FALSE(base32Decode("M======="));          // one symbol is no byte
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
