#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Each case starts from two fresh descriptors a and b (a pipe's two ends)
// and says which of them must still be open once the owners are gone.
struct Case {
    const char* name;
    std::function<void(int a, int b)> act;
    bool aOpen;
    bool bOpen;
};

TEST(UniqueFd, OwnershipTable) {
    const Case cases[] = {
        {"destructor closes", [](int a, int) { qr::UniqueFd f(a); }, false, true},
        {"reset closes the old one and takes the new one",
         [](int a, int b) {
             qr::UniqueFd f(a);
             f.reset(b);
             EXPECT_FALSE(isOpen(a));
             EXPECT_EQ(f.get(), b);
         },
         false, false},
        {"move construction hands over",
         [](int a, int) {
             qr::UniqueFd f(a);
             qr::UniqueFd g(std::move(f));
             EXPECT_FALSE(f);
             EXPECT_EQ(g.get(), a);
         },
         false, true},
        {"move assignment closes the target's own",
         [](int a, int b) {
             qr::UniqueFd f(a), g(b);
             g = std::move(f);
             EXPECT_FALSE(isOpen(b));
             EXPECT_TRUE(isOpen(a));
             EXPECT_EQ(g.get(), a);
         },
         false, false},
        {"release gives up without closing",
         [](int a, int) {
             qr::UniqueFd f(a);
             EXPECT_EQ(f.release(), a);
             EXPECT_FALSE(f);
         },
         true, true},
        {"an empty one closes nothing", [](int, int) { qr::UniqueFd f; }, true, true},
    };
    for (const Case& c : cases) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        c.act(p[0], p[1]);
        EXPECT_EQ(isOpen(p[0]), c.aOpen) << c.name;
        EXPECT_EQ(isOpen(p[1]), c.bOpen) << c.name;
        for (int fd : p)
            if (isOpen(fd)) ::close(fd);
    }
}

}  // namespace
