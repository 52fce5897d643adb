#include "input/cast_injector.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "capture/cast_grabber.h"
#include "input/key_codes.h"
#include "input/typed_text.h"

namespace qr::input {
namespace {

// linux/input-event-codes.h
constexpr uint32_t kButtons[] = {0x110 /* BTN_LEFT */, 0x112 /* BTN_MIDDLE */,
                                 0x111 /* BTN_RIGHT */};
constexpr uint32_t kAxisVertical = 0, kAxisHorizontal = 1;

// Whole steps of `carry` plus `delta`, the rest kept in `carry`.
int steps(double& carry, double delta) {
    if (!std::isfinite(delta)) return 0;
    carry += delta;
    double whole = std::trunc(carry / CastInjector::kWheelStepPixels);
    if (std::abs(whole) > CastInjector::kMaxWheelSteps) {
        carry = 0;
        return whole > 0 ? CastInjector::kMaxWheelSteps : -CastInjector::kMaxWheelSteps;
    }
    carry -= whole * CastInjector::kWheelStepPixels;
    return int(whole);
}

}  // namespace

CastInjector::CastInjector(std::shared_ptr<capture::CastGrabber> grabber)
    : grabber_(std::move(grabber)) {}

CastInjector::~CastInjector() {
    std::lock_guard lock(mStateMutex);
    if (auto s = session_.lock()) releaseAll(*s);
}

void CastInjector::note(const Error& err) {
    // Once a session: a broken one would fail every event.
    if (!err || failed_) return;
    failed_ = true;
    log::printf("wayland: input through the {} failed: {}", grabber_->what(),
                text::logSafe(err.text()));
}

void CastInjector::SetBounds(int64_t x, int64_t y, int64_t width, int64_t height) {
    std::lock_guard lock(mStateMutex);
    bounds_ = capture::Rect{x, y, x + width, y + height};
}

void CastInjector::move(capture::CastSession& s, double fx, double fy) {
    if (!std::isfinite(fx) || !std::isfinite(fy)) return;
    const auto& ms = s.monitors();
    size_t shown = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
        const capture::Rect& r = ms[i].rect;
        capture::Rect rel{r.x0 - ms[0].rect.x0, r.y0 - ms[0].rect.y0, r.x1 - ms[0].rect.x0,
                          r.y1 - ms[0].rect.y0};
        if (rel == bounds_) shown = i;
    }
    const capture::Rect& r = ms[shown].rect;
    if (r.empty()) return;
    auto along = [](double f, int64_t size) {
        double px = std::floor(std::clamp(f, 0.0, 1.0) * double(size));
        return double(std::min(int64_t(px), size - 1));
    };
    note(s.pointerMotionAbsolute(shown, along(fx, r.width()), along(fy, r.height())));
}

void CastInjector::wheel(capture::CastSession& s, const Event& e) {
    if (int y = steps(wheelY_, e.Dy)) note(s.pointerAxisDiscrete(kAxisVertical, y));
    if (int x = steps(wheelX_, e.Dx)) note(s.pointerAxisDiscrete(kAxisHorizontal, x));
}

void CastInjector::text(capture::CastSession& s, const std::string& t) {
    forEachTypedKeysym(t, kMaxTextChars, [&](uint32_t sym) {
        note(s.keyboardKeysym(sym, true));
        note(s.keyboardKeysym(sym, false));
        return true;
    });
}

void CastInjector::releaseAll(capture::CastSession& s) {
    for (uint32_t k : keysDown_) note(s.keyboardKeycode(k, false));
    for (uint32_t b : buttonsDown_) note(s.pointerButton(int(b), false));
    keysDown_.clear();
    buttonsDown_.clear();
    wheelX_ = wheelY_ = 0;
}

void CastInjector::Apply(const Event& e) {
    auto s = grabber_->session();
    if (!s) return;
    std::lock_guard lock(mStateMutex);
    if (session_.lock() != s) {
        // A new session holds nothing down.
        keysDown_.clear();
        buttonsDown_.clear();
        session_ = s;
        failed_ = false;
    }
    const std::string& t = e.T;
    if (t == "move") {
        move(*s, e.X, e.Y);
    } else if (t == "down" || t == "up") {
        if (e.Button < 0 || e.Button >= int64_t(std::size(kButtons))) return;
        if (e.X != 0 || e.Y != 0) move(*s, e.X, e.Y);
        uint32_t b = kButtons[e.Button];
        bool down = t == "down";
        note(s->pointerButton(int(b), down));
        if (down)
            buttonsDown_.insert(b);
        else
            buttonsDown_.erase(b);
    } else if (t == "wheel") {
        wheel(*s, e);
    } else if (t == "key") {
        auto scan = evdevScanCode(e.Code);
        if (!scan) return;
        auto code = uint32_t(*scan);
        // The compositor repeats a held key itself.
        if (e.Down && keysDown_.contains(code)) return;
        note(s->keyboardKeycode(code, e.Down));
        if (e.Down)
            keysDown_.insert(code);
        else
            keysDown_.erase(code);
    } else if (t == "text") {
        text(*s, e.Text);
    } else if (t == "release-all") {
        releaseAll(*s);
    }
}

}  // namespace qr::input
