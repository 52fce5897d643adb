// The input injector: carries out the viewer's pointer, wheel and key events.
#pragma once

#include <cstdint>
#include <memory>

#include "input/event.h"

namespace qr::input {

// Both operations may be called from several threads at once.
class Injector {
  public:
    virtual ~Injector() = default;
    // Carries out one input event (any kind but "display" and "clip").
    virtual void Apply(const Event& e) = 0;
    // The rectangle of the display now shown, relative to display 0's
    // top-left corner.
    virtual void SetBounds(int64_t x, int64_t y, int64_t width, int64_t height) = 0;
};

using InjectorPtr = std::shared_ptr<Injector>;

// For platforms without a way to inject: every event is accepted and dropped.
class Stub final : public Injector {
  public:
    void Apply(const Event&) override {}
    void SetBounds(int64_t, int64_t, int64_t, int64_t) override {}
};

}  // namespace qr::input
