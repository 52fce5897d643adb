// RGBA frames and rectangles.
//
// A frame is a bounds rectangle, a row stride in bytes and 4 bytes per pixel
// in the order red, green, blue, alpha. Frames made by this subsystem have
// their origin at (0, 0) and packed rows (stride = 4 * width). Frames are
// shared read-only through FramePtr, so an operation that needs no change can
// hand back its source itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace qr::capture {

// Minimum x, minimum y, maximum x, maximum y; the maxima are exclusive.
struct Rect {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int64_t width() const { return x1 - x0; }
    int64_t height() const { return y1 - y0; }
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The bytes of a frame: a buffer whose growth leaves the new bytes
// uninitialised, since a frame is written whole by whoever makes it and
// zeroing 8 MB first costs as much as converting it. Not a std::vector with
// a custom allocator: that constructs and destroys each byte through the
// allocator, which unoptimised (sanitizer) builds really do, byte by byte.
class PixelBuffer {
  public:
    PixelBuffer() = default;
    PixelBuffer(const PixelBuffer& other) { *this = other; }
    PixelBuffer(PixelBuffer&& other) noexcept { swap(other); }
    PixelBuffer& operator=(const PixelBuffer& other) {
        if (this != &other) {
            resize(other.size_);
            if (size_ > 0) std::memcpy(bytes_.get(), other.bytes_.get(), size_);
        }
        return *this;
    }
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        PixelBuffer gone(std::move(*this));
        swap(other);
        return *this;
    }
    ~PixelBuffer() = default;

    // To `n` bytes; those up to the old size keep their values, the others
    // are uninitialised. May throw std::bad_alloc.
    void resize(size_t n) {
        if (n > capacity_) {
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
            if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
            bytes_ = std::move(bigger);
            capacity_ = n;
        }
        size_ = n;
    }
    // `n` bytes, each `value`.
    void assign(size_t n, uint8_t value) {
        resize(n);
        if (n > 0) std::memset(bytes_.get(), value, n);
    }

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const { return bytes_[i]; }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + size_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }

  private:
    void swap(PixelBuffer& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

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
