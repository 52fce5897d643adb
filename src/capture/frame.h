// RGBA frames and rectangles.
//
// A frame is a bounds rectangle, a row stride in bytes and 4 bytes per pixel
// in the order red, green, blue, alpha. Frames made by this subsystem have
// their origin at (0, 0) and packed rows (stride = 4 * width). Frames are
// shared read-only through FramePtr, so an operation that needs no change can
// hand back its source itself.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qr::capture {

// Minimum x, minimum y, maximum x, maximum y; the maxima are exclusive.
struct Rect {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int64_t width() const { return x1 - x0; }
    int64_t height() const { return y1 - y0; }
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A byte vector whose growth leaves the new bytes uninitialised: a frame is
// written whole by whoever makes it, and zeroing 8 MB first costs as much as
// converting it.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PixelBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct Frame {
    Rect bounds;
    int64_t stride = 0;  // bytes from one row to the next
    PixelBuffer pix;

    int64_t width() const { return bounds.width(); }
    int64_t height() const { return bounds.height(); }
    uint8_t* row(int64_t y) { return pix.data() + y * stride; }
    const uint8_t* row(int64_t y) const { return pix.data() + y * stride; }
    const uint8_t* at(int64_t x, int64_t y) const { return row(y) + x * 4; }
};

using FramePtr = std::shared_ptr<const Frame>;

// A new all-zero frame of w x h at origin (0, 0) with packed rows.
std::shared_ptr<Frame> makeFrame(int64_t w, int64_t h);

// The same with the pixels left unset, for makers that write every byte.
std::shared_ptr<Frame> makeFrameForWriting(int64_t w, int64_t h);

}  // namespace qr::capture
