// The grabber on the desktop portals' screen cast: against the real portal
// of a headless GNOME desktop (its dialog answered through mutter's own
// remote desktop, tests/capture/support/portal_dialog.h), and against a
// stand-in portal on a private bus for what the real one cannot be made to
// do (a refused Start of the portal itself, PipeWire gone, other versions).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop_grabber.h"
#include "capture/portal_grabber.h"
#include "capture/portal_session.h"
#include "capture/restore_token.h"
#include "capture/wayland_grabber.h"
#include "portal_dialog.h"
#include "support/child.h"
#include "support/env_set.h"
#include "support/gnome_desktop.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wayland_desktop.h"

#ifndef QR_FAKE_CAST_PORTAL
#error QR_FAKE_CAST_PORTAL must name the fake portal executable
#endif

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::testing::PortalDialog;
using qr::testsupport::GnomeDesktop;
using qr::testsupport::LogLines;
using qr::testsupport::TempDir;

namespace {

using qr::testsupport::EnvSet;

EnvSet desktopEnv(const GnomeDesktop& d) {
    return EnvSet({{"DBUS_SESSION_BUS_ADDRESS", d.busAddress()},
                   {"WAYLAND_DISPLAY", d.waylandSocket()},
                   {"XDG_RUNTIME_DIR", d.runtimeDir()}});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// mutter alone (no shell) stacks the portal's dialog below an older window:
// the desktops that show one have no moving window.
GnomeDesktop::Options forDialogs() {
    GnomeDesktop::Options o;
    o.mover = false;
    return o;
}

TEST(PortalGrabber, AnApprovedDialogGivesScreenAndInputAndOneOffModeKeepsNothing) {
    GnomeDesktop d;
    ASSERT_TRUE(d.start(forDialogs())) << d.why();
    PortalDialog dialog(d.busAddress(), d.pipewireSocket());
    ASSERT_EQ(dialog.why(), "");
    TempDir state("qr-portal");
    auto env = desktopEnv(d);
    LogLines logs;
    dialog.answerLater(PortalDialog::Answer::Share);
    auto g = makeDesktopGrabber(AgentMode::OneOff, portalTokenFile(state.path()));
    EXPECT_EQ(dialog.result(), "");
    auto* portal = dynamic_cast<PortalGrabber*>(g.get());
    ASSERT_NE(portal, nullptr) << d.log("mutter");
    EXPECT_TRUE(
        logs.has("wayland: screen and input through the screen-cast and remote-desktop portals\n"));
    EXPECT_TRUE(portal->takesInput());
    ASSERT_EQ(g->numDisplays(), 1);
    EXPECT_EQ(g->bounds(0), (Rect{0, 0, 1280, 800}));
    auto s = portal->session();
    ASSERT_TRUE(s);
    // The screen, still, once the dialog went: its last frame is kept.
    EXPECT_TRUE(qr::testsupport::waitUntil(
        [&] {
            auto f = g->grab(0);
            return f && !dialog.shows(**f);
        },
        10s));
    auto f = g->grab(0);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ((*f)->bounds, (Rect{0, 0, 1280, 800}));
    EXPECT_GE(s->frames(0), 1u);
    EXPECT_FALSE(exists(portalTokenFile(state.path()))) << "one-off mode keeps no permission";
}

TEST(DesktopGrabber, ARefusedDialogFallsBackToTheScreenshotPortalAndSaysWhy) {
    GnomeDesktop d;
    ASSERT_TRUE(d.start(forDialogs())) << d.why();
    PortalDialog dialog(d.busAddress(), d.pipewireSocket());
    ASSERT_EQ(dialog.why(), "");
    auto env = desktopEnv(d);
    LogLines logs;
    dialog.answerLater(PortalDialog::Answer::Cancel);
    auto g = makeDesktopGrabber(AgentMode::OneOff);
    EXPECT_EQ(dialog.result(), "");
    EXPECT_NE(dynamic_cast<WaylandGrabber*>(g.get()), nullptr);
    EXPECT_TRUE(
        logs.has("wayland: the screen-cast portal did not start (the user refused the portal's "
                 "dialog): screen through the screenshot portal, no input\n"))
        << ::testing::PrintToString(logs.lines());
}

TEST(PortalGrabber, HostingKeepsThePermissionInA0600FileAndTheNextStartAsksNothing) {
    // A screen cast alone: GNOME 43's remote-desktop portal cannot keep a
    // permission, its screen cast can.
    GnomeDesktop d;
    GnomeDesktop::Options o = forDialogs();
    o.remoteDesktopPortal = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    PortalDialog dialog(d.busAddress(), d.pipewireSocket());
    ASSERT_EQ(dialog.why(), "");
    TempDir state("qr-portal");
    PortalCastOptions po;
    po.busAddress = d.busAddress();
    po.tokenFile = portalTokenFile(state.path());
    // A dialog nobody answers fails the start instead of hanging the test.
    po.answerTimeout = 20s;

    dialog.answerLater(PortalDialog::Answer::Share);
    {
        PortalGrabber g(po);
        EXPECT_EQ(g.numDisplays(), 1) << g.lastError();
        ASSERT_EQ(dialog.result(), "");
        EXPECT_FALSE(g.takesInput()) << "no remote-desktop portal, no input";
        EXPECT_EQ(modeOf(po.tokenFile), 0600u);
        EXPECT_NE(loadRestoreToken(po.tokenFile), "");
    }
    // The next start (a restarted agent) shows no dialog.
    LogLines logs;
    PortalGrabber again(po);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(again.numDisplays(), 1) << again.lastError();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(dialog.showing());
    auto f = again.grab(0);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(modeOf(po.tokenFile), 0600u);
    EXPECT_NE(loadRestoreToken(po.tokenFile), "");
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find(loadRestoreToken(po.tokenFile)), std::string::npos)
            << "the token is never logged: " << line;
}

TEST(DesktopGrabber, WithoutARemoteDesktopPortalTheScreenCastComesAloneAndSaysSo) {
    GnomeDesktop d;
    GnomeDesktop::Options o = forDialogs();
    o.remoteDesktopPortal = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    PortalDialog dialog(d.busAddress(), d.pipewireSocket());
    ASSERT_EQ(dialog.why(), "");
    auto env = desktopEnv(d);
    LogLines logs;
    dialog.answerLater(PortalDialog::Answer::Share);
    auto g = makeDesktopGrabber(AgentMode::OneOff);
    EXPECT_EQ(dialog.result(), "");
    auto* portal = dynamic_cast<PortalGrabber*>(g.get());
    ASSERT_NE(portal, nullptr);
    EXPECT_FALSE(portal->takesInput());
    EXPECT_TRUE(logs.has(
        "wayland: screen through the screen-cast portal, no input (no remote-desktop portal)\n"));
    EXPECT_EQ(g->numDisplays(), 1);
}

// The stand-in portal (support/fake_cast_portal.cc) on a bus of its own.
class FakeCastPortal {
  public:
    bool start(const std::string& bus, unsigned rdVersion, unsigned startResponse,
               const std::string& pipewire) {
        qr::testsupport::Child::Options po;
        po.in = qr::testsupport::Stream::Pipe;
        proc_ = std::make_unique<qr::testsupport::Child>(
            std::vector<std::string>{QR_FAKE_CAST_PORTAL, bus, std::to_string(rdVersion),
                                     std::to_string(startResponse), pipewire},
            po);
        auto line = proc_->readLine(qr::testsupport::Output::Out, 20s);
        return line && *line == "ready";
    }
    // Waits until it printed `line` since the last mark; the text since.
    std::string waitForCall(const std::string& line) {
        auto from = mark_;
        proc_->waitFor(
            qr::testsupport::Output::Out,
            [&](const std::string& t) { return t.find(line + "\n", from) != std::string::npos; },
            10s);
        mark_ = proc_->text(qr::testsupport::Output::Out).size();
        return proc_->text(qr::testsupport::Output::Out).substr(from);
    }

  private:
    std::unique_ptr<qr::testsupport::Child> proc_;
    size_t mark_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(DesktopGrabber, AFailingPortalFallsBackToTheScreenshotPortalWithItsReason) {
    struct Row {
        const char* name;
        unsigned rdVersion, startResponse;
        const char* pipewire;
        const char* line;
    } rows[] = {
        {"refused", 1, 1, "gone",
         "wayland: the screen-cast portal did not start (the user refused the portal's dialog): "
         "screen through the screenshot portal, no input\n"},
        {"ended", 1, 2, "gone",
         "wayland: the screen-cast portal did not start "
         "(org.freedesktop.portal.RemoteDesktop.Start: the portal ended the request (response "
         "2)): screen through the screenshot portal, no input\n"},
        {"no remote desktop, ended", 0, 2, "gone",
         "wayland: the screen-cast portal did not start "
         "(org.freedesktop.portal.ScreenCast.Start: the portal ended the request (response 2)): "
         "screen through the screenshot portal, no input\n"},
        {"no PipeWire", 1, 0, "error",
         "wayland: the screen-cast portal did not start (portal screen cast: "
         "org.freedesktop.portal.ScreenCast.OpenPipeWireRemote: PipeWire is not running): "
         "screen through the screenshot portal, no input\n"},
        {"PipeWire gone", 1, 0, "gone", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qr::testing::SessionBus bus;
        ASSERT_TRUE(bus.start());
        FakeCastPortal portal;
        ASSERT_TRUE(portal.start(bus.address(), row.rdVersion, row.startResponse, row.pipewire));
        EnvSet env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"WAYLAND_DISPLAY", "wl-none"}});
        LogLines logs;
        auto g = makeDesktopGrabber(AgentMode::OneOff);
        EXPECT_NE(dynamic_cast<WaylandGrabber*>(g.get()), nullptr);
        if (row.line) {
            EXPECT_TRUE(logs.has(row.line)) << joined(logs.lines());
        } else {
            // What PipeWire says of a connection closed at once varies.
            const std::string start =
                "wayland: the screen-cast portal did not start (portal screen cast: ";
            const std::string end = "): screen through the screenshot portal, no input\n";
            auto lines = logs.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with(start) && l.ends_with(end);
            })) << joined(lines);
        }
    }
}

TEST(PortalSession, PipeWireGoneAfterTheGrantIsAnErrorNotAHang) {
    qr::testing::SessionBus bus;
    ASSERT_TRUE(bus.start());
    FakeCastPortal portal;
    ASSERT_TRUE(portal.start(bus.address(), 1, 0, "gone"));
    PortalCastOptions po;
    po.busAddress = bus.address();
    po.timeout = 5s;
    auto t0 = std::chrono::steady_clock::now();
    auto s = PortalSession::start(po);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().rfind("portal screen cast: ", 0), 0u) << s.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(PortalSession, ThePermissionIsAskedToBeKeptWhereTheVersionAllowsAndItsTokenOfferedNext) {
    struct Row {
        const char* name;
        unsigned rdVersion;
        bool hosting;
        const char* selectCall;  // where persist_mode goes
        bool kept;
    } rows[] = {
        {"remote desktop 2, hosting", 2, true, "org.freedesktop.portal.RemoteDesktop.SelectDevices",
         true},
        {"screen cast 4 alone, hosting", 0, true, "org.freedesktop.portal.ScreenCast.SelectSources",
         true},
        {"remote desktop 1, hosting", 1, true, nullptr, false},
        {"remote desktop 2, one-off", 2, false, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qr::testing::SessionBus bus;
        ASSERT_TRUE(bus.start());
        FakeCastPortal portal;
        ASSERT_TRUE(portal.start(bus.address(), row.rdVersion, 0, "gone"));
        TempDir state("qr-portal");
        PortalCastOptions po;
        po.busAddress = bus.address();
        po.timeout = 5s;
        if (row.hosting) po.tokenFile = portalTokenFile(state.path());
        LogLines logs;
        // PipeWire is gone in the stand-in: the start fails after the grant,
        // at the stream the grant gave.
        const std::string last =
            "call org.freedesktop.portal.ScreenCast.OpenPipeWireRemote persist_mode=0 "
            "restore_token=-";
        EXPECT_FALSE(PortalSession::start(po));
        std::string first = portal.waitForCall(last);
        EXPECT_FALSE(PortalSession::start(po));
        std::string second = portal.waitForCall(last);
        if (!row.selectCall) {
            EXPECT_EQ(first.find("persist_mode=2"), std::string::npos) << first;
            EXPECT_FALSE(exists(portalTokenFile(state.path())));
            if (row.hosting) {
                EXPECT_TRUE(logs.has(
                    "wayland: the remote-desktop portal (version 1) cannot keep the permission: "
                    "its dialog comes at every start\n"));
            }
            continue;
        }
        EXPECT_NE(
            first.find(std::string("call ") + row.selectCall + " persist_mode=2 restore_token=-\n"),
            std::string::npos)
            << first;
        EXPECT_NE(second.find(std::string("call ") + row.selectCall +
                              " persist_mode=2 restore_token=fake-token-1\n"),
                  std::string::npos)
            << second;
        EXPECT_EQ(loadRestoreToken(po.tokenFile), "fake-token-2");
        EXPECT_EQ(modeOf(po.tokenFile), 0600u);
    }
}

TEST(RestoreToken, StoredWholeAt0600AndRefusedWhereItIsNoPlainToken) {
    TempDir dir("qr-token");
    std::string path = dir.path() + "/state/token";
    ASSERT_FALSE(storeRestoreToken(path, "abc-123"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/state"), 0700u);
    EXPECT_EQ(loadRestoreToken(path), "abc-123");
    ASSERT_FALSE(storeRestoreToken(path, "def-456"));
    EXPECT_EQ(loadRestoreToken(path), "def-456");
    EXPECT_TRUE(storeRestoreToken(path, "two words"));
    EXPECT_EQ(loadRestoreToken(path), "def-456") << "a refused token leaves the old one";
    std::string link = dir.path() + "/state/link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(loadRestoreToken(link), "") << "a symbolic link is not followed";
    EXPECT_EQ(loadRestoreToken(dir.path() + "/state"), "") << "a directory is no token";
    ASSERT_FALSE(storeRestoreToken(path, ""));
    EXPECT_FALSE(exists(path));
}

}  // namespace
