#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qr::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshPrivateAndGoesWithEverythingInIt) {
    std::string path;
    {
        TempDir a("qr-support-test");
        TempDir b("qr-support-test");
        path = a.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("qr-support-test-"));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_TRUE(a.entries().empty());

        fs::create_directories(a.file("sub/deeper"));
        std::ofstream(a.file("one")) << "1";
        EXPECT_EQ(a.file("one"), path + "/one");
        auto names = a.entries();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"one", "sub"}));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, ThrowsWhenItCannotBeMade) {
    EXPECT_THROW(TempDir("no-such-dir/below"), std::runtime_error);
}

}  // namespace
}  // namespace qr::testsupport
