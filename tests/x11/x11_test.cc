// The X11 connection and error trap against real Xvfb servers.
#include <X11/Xproto.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support/xvfb.h"
#include "x11/display.h"
#include "x11/error_trap.h"

namespace qr::x11 {
namespace {

using qr::testsupport::Xvfb;

// No window or pixmap of any client has this id.
constexpr XID kBogus = 0x1fffff;

// A request that fails with BadDrawable (GetGeometry), and one that fails
// with BadWindow (MapWindow); both wait for the server's answer.
void badDrawable(Display* dpy) {
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    XGetGeometry(dpy, kBogus, &root, &x, &y, &w, &h, &border, &depth);
}
void badWindow(Display* dpy) {
    XMapWindow(dpy, kBogus);
    XSync(dpy, False);
}
bool rootWorks(Display* dpy) {
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    return XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth) &&
           w == 640 && h == 480;
}

class X11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.startHigh({"640x480x24", {}, false}));
        a_ = Connection::open(server_.name());
        b_ = Connection::open(server_.name());
        ASSERT_TRUE(a_ && b_);
    }
    Xvfb server_;
    std::unique_ptr<Connection> a_, b_;
};

struct TrapCase {
    const char* name;
    // Runs while a trap on connection a is set on this thread.
    std::function<void(Display* a, Display* b)> requests;
    bool caught;
    int code;     // of the first error, when caught
    int request;  // its major opcode
};

TEST_F(X11Test, ErrorTrapTakesTheFirstErrorOfItsConnectionOnItsThread) {
    const TrapCase cases[] = {
        {"one error", [](Display* a, Display*) { badDrawable(a); }, true, BadDrawable,
         X_GetGeometry},
        {"the first of two",
         [](Display* a, Display*) {
             badDrawable(a);
             badWindow(a);
         },
         true, BadDrawable, X_GetGeometry},
        {"another connection's", [](Display*, Display* b) { badWindow(b); }, false, 0, 0},
        {"another thread's",
         [](Display* a, Display*) { std::thread([a] { badWindow(a); }).join(); }, false, 0, 0},
        {"none", [](Display* a, Display*) { EXPECT_TRUE(rootWorks(a)); }, false, 0, 0},
    };
    for (const auto& c : cases) {
        ErrorTrap trap(a_->get());
        c.requests(a_->get(), b_->get());
        EXPECT_EQ(trap.caught(), c.caught) << c.name;
        if (!c.caught) continue;
        EXPECT_EQ(trap.first().error_code, c.code) << c.name;
        EXPECT_EQ(trap.first().request_code, c.request) << c.name;
        EXPECT_EQ(a_->errorOf(trap.first()).text().rfind("X error: Bad", 0), 0u)
            << a_->errorOf(trap.first()).text();
    }
    // Errors outside any trap end neither the process nor the connection.
    badWindow(a_->get());
    EXPECT_TRUE(rootWorks(a_->get()));
    EXPECT_FALSE(a_->broken());
}

TEST_F(X11Test, NestedTrapsGiveTheErrorToTheInnermost) {
    ErrorTrap outer(a_->get());
    {
        ErrorTrap inner(a_->get());
        badWindow(a_->get());
        EXPECT_TRUE(inner.caught());
        EXPECT_EQ(inner.first().request_code, X_MapWindow);
    }
    EXPECT_FALSE(outer.caught());
    badDrawable(a_->get());
    EXPECT_TRUE(outer.caught());
    EXPECT_EQ(outer.first().request_code, X_GetGeometry);
    EXPECT_EQ(a_->errorOf(outer.first()).text(),
              "X error: BadDrawable (invalid Pixmap or Window parameter) (request 14.0)");
}

TEST_F(X11Test, LostServerMarksTheConnectionBrokenAndThenNoServerMeansNone) {
    EXPECT_FALSE(a_->broken());
    server_.kill();
    // Xlib would exit here by default.
    XSync(a_->get(), False);
    EXPECT_TRUE(a_->broken());
    EXPECT_FALSE(rootWorks(a_->get()));
    EXPECT_EQ(Connection::lostError().text(), "connection to the X server lost");
    EXPECT_EQ(Connection::open(server_.name()), nullptr);
    ASSERT_TRUE(server_.restart());
    auto c = Connection::open(server_.name());
    ASSERT_TRUE(c);
    EXPECT_TRUE(rootWorks(c->get()));
}

}  // namespace
}  // namespace qr::x11
