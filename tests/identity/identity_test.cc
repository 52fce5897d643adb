#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "identity/random.h"
#include "identity/state_dir.h"
#include "identity/store.h"

namespace fs = std::filesystem;
using namespace qr::identity;

namespace {

struct DirCase {
    std::map<std::string, std::string> env;
    std::string want;
};

TEST(StateDir, Table) {
    const DirCase cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/quorvale-remote"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/quorvale-remote"},
        {{{"XDG_CONFIG_HOME", "rel"}}, ".quorvale-remote"},
        {{}, ".quorvale-remote"},
        {{{"HOME", ""}}, ".quorvale-remote"},
    };
    for (const auto& c : cases) {
        auto get = [&](const std::string& n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(stateDir(get), c.want);
    }
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qr-identity-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path root;
};

TEST_F(StoreTest, CreatesDirectoriesAndFileWithModesAndNoLineFeed) {
    mode_t old = ::umask(022);
    std::string dir = (root / "a" / "b").string();
    int calls = 0;
    auto gen = [&] { ++calls; return std::string("v1"); };
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slurp(root / "a" / "b" / "device-id"), "v1");
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b" / "device-id"), 0600u);
    // A later start reads it back without generating.
    EXPECT_EQ(loadOrCreate(dir, "device-id", gen), "v1");
    EXPECT_EQ(calls, 1);
    // The umask applies.
    ::umask(077);
    loadOrCreate((root / "m").string(), "f", gen);
    EXPECT_EQ(modeOf(root / "m"), 0700u);
    ::umask(0277);
    loadOrCreate((root / "n").string(), "f", gen);
    EXPECT_EQ(modeOf(root / "n"), 0500u);
    ::umask(old);
}

TEST_F(StoreTest, TrimsWhiteSpaceAndLeavesTheFileAlone) {
    std::ofstream(root / "device-pass") << "ABCDEFGH2345\n";
    ::chmod((root / "device-pass").c_str(), 0644);
    EXPECT_EQ(loadOrCreate(root.string(), "device-pass", [] { return std::string("new"); }), "ABCDEFGH2345");
    EXPECT_EQ(slurp(root / "device-pass"), "ABCDEFGH2345\n");
    EXPECT_EQ(modeOf(root / "device-pass"), 0644u);
    // Unicode blanks count as white space too; inner text is kept.
    std::ofstream(root / "u") << "\xE3\x80\x80 a b\xC2\xA0\t";
    EXPECT_EQ(loadOrCreate(root.string(), "u", [] { return std::string("new"); }), "a b");
}

TEST_F(StoreTest, BlankFileIsReplacedAndFailuresStillReturnAValue) {
    std::ofstream(root / "device-id") << "  \n\n ";
    EXPECT_EQ(loadOrCreate(root.string(), "device-id", [] { return std::string("123"); }), "123");
    EXPECT_EQ(slurp(root / "device-id"), "123");
    // A directory where the file should be: generated, not stored.
    fs::create_directories(root / "device-totp");
    int calls = 0;
    auto gen = [&] { return "s" + std::to_string(++calls); };
    EXPECT_EQ(loadOrCreate(root.string(), "device-totp", gen), "s1");
    EXPECT_EQ(loadOrCreate(root.string(), "device-totp", gen), "s2");
    // A file where the directory should be.
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(loadOrCreate((root / "file" / "sub").string(), "v", gen), "s3");
}

TEST(Random, AlphabetsAndUniformity) {
    std::string id = randDigits(9);
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    std::map<char, int> counts;
    const int n = 32 * 2000;
    std::string pw = randAlnum(n);
    EXPECT_EQ(pw.find_first_of("IO01"), std::string::npos);
    for (char c : pw) counts[c]++;
    EXPECT_EQ(counts.size(), 32u);
    for (auto& [c, k] : counts) {
        // Expected 2000 each; 6 standard deviations is about +-270.
        EXPECT_GT(k, 1700) << c;
        EXPECT_LT(k, 2300) << c;
    }
    // Leading zeros are kept: among many codes some start with 0.
    bool sawZero = false;
    for (int i = 0; i < 200 && !sawZero; ++i) sawZero = randDigits(9)[0] == '0';
    EXPECT_TRUE(sawZero);
}

}  // namespace
