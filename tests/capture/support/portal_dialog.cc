#include "portal_dialog.h"

#include <algorithm>
#include <iterator>

#include "support/wait_until.h"

namespace qr::testing {

using namespace std::chrono_literals;

namespace {

constexpr int kButtonLeft = 0x110;

bool white(const uint8_t* p) { return p[0] > 235 && p[1] > 235 && p[2] > 235; }
bool blue(const uint8_t* p) { return p[0] < 110 && p[1] > 100 && p[2] > 200; }

// Points of the dialogs at 1280x800 (the dialog sits in the middle).
struct Point {
    int x, y;
};
// The dialog's white body, near its four corners.
constexpr Point kDialogBody[] = {{395, 530}, {885, 530}, {395, 310}, {885, 310}};
constexpr Point kMonitorRow{640, 426};      // the screen cast's monitor to pick
constexpr Point kInteractToggle{829, 472};  // the remote desktop's switch
constexpr Point kToggleOnSide{815, 472};    // blue once switched on
constexpr Point kToggleOffSide{845, 472};   // the switch's grey track while off
constexpr Point kShare{852, 273};
constexpr Point kShareFill{875, 262};  // solid blue once Share can be pressed
constexpr Point kCancel{430, 273};

const uint8_t* at(const qr::capture::Frame& f, Point p) { return f.at(p.x, p.y); }
bool big(const qr::capture::Frame& f) { return f.width() >= 1280 && f.height() >= 800; }

bool dialogShown(const qr::capture::Frame& f) {
    return big(f) && std::all_of(std::begin(kDialogBody), std::end(kDialogBody),
                                 [&](Point p) { return white(at(f, p)); });
}
bool dialogGone(const qr::capture::Frame& f) { return big(f) && !dialogShown(f); }
// Share greyed out: nothing picked yet (the screen cast's chooser may come
// so, or with the monitor picked).
bool pale(const uint8_t* p) { return p[0] > 120 && p[0] < 180 && p[2] > 215; }
bool grey(const uint8_t* p) { return p[0] > 190 && p[0] < 240 && p[0] == p[2]; }
// Only the remote desktop's dialog has the switch (grey while off).
bool screenCastDialog(const qr::capture::Frame& f) {
    return !grey(at(f, kToggleOffSide)) && !blue(at(f, kToggleOnSide));
}
// The controls are drawn once Share is.
bool dialogDrawn(const qr::capture::Frame& f) {
    return big(f) && (blue(at(f, kShareFill)) || pale(at(f, kShareFill)));
}
bool toggleOn(const qr::capture::Frame& f) { return blue(at(f, kToggleOnSide)); }
bool shareEnabled(const qr::capture::Frame& f) { return blue(at(f, kShareFill)); }

}  // namespace

PortalDialog::PortalDialog(const std::string& busAddress, const std::string& pipewireSocket) {
    qr::capture::MutterOptions o;
    o.busAddress = busAddress;
    o.pipewireSocket = pipewireSocket;
    auto s = qr::capture::MutterSession::start(o);
    if (!s)
        why_ = s.error().text();
    else
        session_ = std::move(*s);
}

bool PortalDialog::waitFor(bool (*pixels)(const qr::capture::Frame&),
                           std::chrono::milliseconds timeout) {
    return qr::testsupport::waitUntil(
        [&] {
            auto f = session_->latest(0);
            return f && pixels(*f);
        },
        timeout);
}

bool PortalDialog::shows(const qr::capture::Frame& f) { return dialogShown(f); }

bool PortalDialog::showing() {
    auto f = session_ ? session_->latest(0) : nullptr;
    return f && dialogShown(*f);
}

void PortalDialog::click(double x, double y) {
    session_->pointerMotionAbsolute(0, x, y);
    session_->pointerButton(kButtonLeft, true);
    session_->pointerButton(kButtonLeft, false);
}

std::string PortalDialog::answer(Answer a, std::chrono::milliseconds timeout) {
    if (!session_) return "no mutter session: " + why_;
    // Its body shows before its controls are drawn.
    if (!waitFor(dialogShown, timeout) || !waitFor(dialogDrawn, 10s)) return "no dialog showed";
    // A dialog may show before it takes input, so a click that changed
    // nothing on screen within a while is given again (a toggle clicked
    // twice would be off again: the while is long).
    auto until = [&](Point p, bool (*shown)(const qr::capture::Frame&)) {
        for (int i = 0; i < 10; ++i) {
            click(p.x, p.y);
            if (waitFor(shown, 2s)) return true;
        }
        return false;
    };
    auto f = session_->latest(0);
    if (a == Answer::Cancel) return until(kCancel, dialogGone) ? "" : "Cancel did nothing";
    std::string failed;
    if (screenCastDialog(*f)) {
        if (!shareEnabled(*f) && !until(kMonitorRow, shareEnabled))
            failed = "the monitor could not be picked";
    } else if (!until(kInteractToggle, toggleOn)) {
        failed = "remote interaction could not be allowed";
    }
    if (failed.empty()) return until(kShare, dialogGone) ? "" : "Share did nothing";
    // Refused, so that the start waiting on it ends.
    until(kCancel, dialogGone);
    return failed;
}

void PortalDialog::answerLater(Answer a) {
    later_ = std::jthread([this, a] { result_ = answer(a); });
}

std::string PortalDialog::result() {
    if (later_.joinable()) later_.join();
    return result_;
}

}  // namespace qr::testing
