// The lexical rules: containment of pulls, the stored name of uploads.
#include "files/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qr::files {
namespace {

TEST(WithinDir, Table) {
    struct Case {
        const char* dir;
        const char* path;
        bool within;
    } cases[] = {
        {"/srv/share", "/srv/share/a.txt", true},
        {"/srv/share", "/srv/share/sub/../a.txt", true},
        {"/srv/share", "/srv/share", true},
        {"/srv/share", "/srv/share/", true},
        {"/srv/share/", "/srv/share/a.txt", true},
        {"/srv/share", "/srv/share//deep/./x", true},
        {"/srv/share", "/srv/shared/x", false},
        {"/srv/share", "/srv/share/../x", false},
        {"/srv/share", "/srv", false},
        {"/srv/share", "/", false},
        {"/srv/share", "srv/share/a.txt", false},
        {"/srv/./share/", "/srv/share/a", true},
        {"/", "/", true},
        {"/", "/etc/passwd", false},
        {"/", "/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withinDir(c.dir, c.path), c.within) << c.dir << " " << c.path;
}

TEST(UploadName, Table) {
    struct Case {
        const char* name;
        const char* stored;  // "" for refused
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a/b/../c.txt", "c.txt"},
        {"/abs/path/x.bin", "x.bin"},
        {"dir/", "dir"},
        {"a\\b.txt", "a\\b.txt"},
        {"..\\..\\x", "..\\..\\x"},
        {"名字.txt", "名字.txt"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"/", ""},
        {"../..", ""},
        {"a/..", ""},
        {"./", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uploadName(c.name), c.stored) << c.name;
}

TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/../a", "/a"},
        {"a/../..", ".."}, {"./a/./b", "a/b"},   {"a/b/../..", "."},  {"/a/b/../../..", "/"},
        {"../a/..", ".."}, {"/a/./b/.", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(LastElement, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},     {"/", "/"},    {"///", "/"},   {"a", "a"},
        {"/a/b", "b"}, {"a/b/", "b"}, {"a/..", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(lastElement(c.in), c.out) << c.in;
}

TEST(AbsolutePath, RelativeJoinsTheWorkingDirectory) {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    std::string cwd = buf;
    EXPECT_EQ(*absolutePath("/x/../y"), "/y");
    EXPECT_EQ(*absolutePath("a.txt"), cleanPath(cwd + "/a.txt"));
    EXPECT_EQ(*absolutePath(""), cleanPath(cwd));
}

TEST(RelativeTo, Table) {
    EXPECT_EQ(relativeTo("/srv/share", "/srv/share"), ".");
    EXPECT_EQ(relativeTo("/srv/share/", "/srv/share/a/b"), "a/b");
    EXPECT_EQ(relativeTo("/", "/"), ".");
}

}  // namespace
}  // namespace qr::files
