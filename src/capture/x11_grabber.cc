#include "capture/x11_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/core.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csetjmp>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "capture/pixel_convert.h"
#include "x11/display.h"
#include "x11/error_trap.h"
#include "x11/screens.h"

namespace qr::capture {
namespace {

// ---- one connection --------------------------------------------------------

struct ShmSegment {
    XShmSegmentInfo info{};
    size_t size = 0;
    bool attached = false;
};

enum class ShmState { Unknown, Usable, Refused };

class Conn {
  public:
    static std::unique_ptr<Conn> open(const std::string& name, X11Grabber::Shm shm) {
        auto x = x11::Connection::open(name);
        if (!x) return nullptr;
        return std::unique_ptr<Conn>(new Conn(std::move(x), shm));
    }

    ~Conn() { releaseSegment(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool broken() const { return x_->broken(); }

    // The screens in root coordinates, primary first; nullopt when the
    // connection broke.
    std::optional<std::vector<Rect>> screens() {
        auto found = x11::screens(*x_);
        if (!found) return std::nullopt;
        std::vector<Rect> out;
        out.reserve(found->size());
        for (const x11::Screen& s : *found) out.push_back(Rect{s.x0, s.y0, s.x1, s.y1});
        return out;
    }

    Result<FramePtr> capture(const Rect& r, X11Grabber::Path& path) {
        if (r.empty()) return Error("empty display rectangle");
        if (shmState_ != ShmState::Refused) {
            auto shot = captureShm(r);
            if (shot || shmState_ != ShmState::Refused) {
                if (shot) path = X11Grabber::Path::Shm;
                return shot;
            }
        }
        auto shot = captureGetImage(r);
        if (shot) path = X11Grabber::Path::GetImage;
        return shot;
    }

    // As capture(), handing use() a view: of the shared-memory segment
    // itself when the screen is B,G,R,X (this connection, and so its
    // segment, is ours until use() returns), else of a converted frame.
    Error view(const Rect& r, X11Grabber::Path& path, const Grabber::PixelUse& use) {
        if (r.empty()) return Error("empty display rectangle");
        if (shmState_ != ShmState::Refused) {
            Error err =
                withShmImage<Error>(r, [&](const XImage& img) { return lend(img, r, use); });
            if (!err) path = X11Grabber::Path::Shm;
            if (!err || shmState_ != ShmState::Refused) return err;
        }
        auto shot = captureGetImage(r);
        if (!shot) return shot.error();
        path = X11Grabber::Path::GetImage;
        use(viewOf(**shot));
        return {};
    }

  private:
    Conn(std::unique_ptr<x11::Connection> x, X11Grabber::Shm shm)
        : x_(std::move(x)), dpy_(x_->get()) {
        if (shm == X11Grabber::Shm::Off || !XShmQueryExtension(dpy_)) shmState_ = ShmState::Refused;
    }

    // Makes sure the segment holds `size` bytes and the server has attached it.
    // On a refusal (a remote server, another IPC namespace) the connection
    // falls back to XGetImage for good.
    Error ensureSegment(size_t size) {
        if (seg_.attached && seg_.size >= size) return {};
        releaseSegment();
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            shmState_ = ShmState::Refused;
            return Error::sys("shmget", errno);
        }
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            int err = errno;
            shmctl(id, IPC_RMID, nullptr);
            shmState_ = ShmState::Refused;
            return Error::sys("shmat", err);
        }
        seg_.info.shmid = id;
        seg_.info.shmaddr = static_cast<char*>(addr);
        seg_.info.readOnly = False;
        seg_.size = size;
        bool ok;
        {
            x11::ErrorTrap trap(dpy_);
            ok = XShmAttach(dpy_, &seg_.info);
            XSync(dpy_, False);
            ok = ok && !trap.caught() && !broken();
        }
        // Once the server holds it, the segment goes away with the last detach.
        shmctl(id, IPC_RMID, nullptr);
        if (!ok) {
            shmdt(seg_.info.shmaddr);
            seg_ = ShmSegment{};
            if (broken()) return x11::Connection::lostError();
            shmState_ = ShmState::Refused;
            return Error("XShmAttach refused");
        }
        seg_.attached = true;
        shmState_ = ShmState::Usable;
        return {};
    }

    void releaseSegment() {
        if (!seg_.info.shmaddr) return;
        if (seg_.attached && !broken()) {
            x11::ErrorTrap trap(dpy_);
            XShmDetach(dpy_, &seg_.info);
            XSync(dpy_, False);
        }
        shmdt(seg_.info.shmaddr);
        seg_ = ShmSegment{};
    }

    static PixelLayout layoutOf(const XImage& img) {
        return PixelLayout{img.bits_per_pixel,
                           img.bytes_per_line,
                           img.byte_order == MSBFirst,
                           static_cast<uint32_t>(img.red_mask),
                           static_cast<uint32_t>(img.green_mask),
                           static_cast<uint32_t>(img.blue_mask)};
    }

    Error lend(const XImage& img, const Rect& r, const Grabber::PixelUse& use) {
        if (isBGRX(layoutOf(img))) {
            use(PixelView{reinterpret_cast<const uint8_t*>(img.data), r.width(), r.height(),
                          img.bytes_per_line, Channels::BGRX});
            return {};
        }
        auto frame = convert(img, r);
        if (!frame) return frame.error();
        use(viewOf(**frame));
        return {};
    }

    Result<FramePtr> convert(const XImage& img, const Rect& r) {
        const PixelLayout layout = layoutOf(img);
        if (!supportedLayout(layout))
            return Error(
                fmt::format("unsupported pixel format ({} bits per pixel)", img.bits_per_pixel));
        std::shared_ptr<Frame> frame;
        try {
            frame = makeFrameForWriting(r.width(), r.height());
        } catch (const std::bad_alloc&) {
            return Error(fmt::format("no memory for a {}x{} frame", r.width(), r.height()));
        }
        convertToRGBA(layout, reinterpret_cast<const uint8_t*>(img.data), r.width(), r.height(),
                      frame->pix.data(), frame->stride);
        return FramePtr(std::move(frame));
    }

    Result<FramePtr> captureShm(const Rect& r) {
        return withShmImage<Result<FramePtr>>(r,
                                              [&](const XImage& img) { return convert(img, r); });
    }

    // XShmGetImage of r into the segment, then done(image) while the image
    // lives; R is what done() and the errors turn into.
    template <class R, class F>
    R withShmImage(const Rect& r, F done) {
        int scr = DefaultScreen(dpy_);
        XImage* img = XShmCreateImage(
            dpy_, DefaultVisual(dpy_, scr), DefaultDepth(dpy_, scr), ZPixmap, nullptr, &seg_.info,
            static_cast<unsigned>(r.width()), static_cast<unsigned>(r.height()));
        if (!img) {
            shmState_ = ShmState::Refused;
            return Error("XShmCreateImage failed");
        }
        auto destroy = [](XImage* i) {
            i->data = nullptr;  // the segment is ours, not the image's
            XDestroyImage(i);
        };
        std::unique_ptr<XImage, decltype(destroy)> hold(img, destroy);
        if (Error e = ensureSegment(size_t(img->bytes_per_line) * size_t(img->height))) return e;
        img->data = seg_.info.shmaddr;
        img->obdata = reinterpret_cast<char*>(&seg_.info);
        {
            x11::ErrorTrap trap(dpy_);
            Bool ok =
                XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, int(r.x0), int(r.y0), AllPlanes);
            if (broken()) return x11::Connection::lostError();
            if (trap.caught()) return x_->errorOf(trap.first());
            if (!ok) return Error("XShmGetImage failed");
        }
        return done(*img);
    }

    Result<FramePtr> captureGetImage(const Rect& r) {
        x11::ErrorTrap trap(dpy_);
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), int(r.x0), int(r.y0),
                                unsigned(r.width()), unsigned(r.height()), AllPlanes, ZPixmap);
        std::unique_ptr<XImage, int (*)(XImage*)> hold(img,
                                                       [](XImage* i) { return XDestroyImage(i); });
        if (broken()) return x11::Connection::lostError();
        if (trap.caught()) return x_->errorOf(trap.first());
        if (!img) return Error("XGetImage failed");
        return convert(*img, r);
    }

    std::unique_ptr<x11::Connection> x_;
    Display* const dpy_;
    ShmState shmState_ = ShmState::Unknown;
    ShmSegment seg_;
};

int64_t normalise(int64_t display, size_t count) {
    return display < 0 || display >= static_cast<int64_t>(count) ? 0 : display;
}

}  // namespace

// ---- the pool --------------------------------------------------------------

struct X11Grabber::Pool {
    Options options;
    std::mutex idleMutex;
    std::vector<std::unique_ptr<Conn>> idle;
    static constexpr size_t kMaxIdle = 3;

    // Runs f(Conn*) on a pooled connection, or on nullptr when the server
    // cannot be reached. A pooled connection found broken (the server went
    // away since its last use) is dropped and f runs once more on a new one,
    // so a server that came back is used at once.
    template <class F>
    auto run(F f) {
        std::unique_ptr<Conn> conn;
        {
            std::lock_guard lock(idleMutex);
            if (!idle.empty()) {
                conn = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (conn) {
            auto out = f(conn.get());
            if (!conn->broken()) {
                giveBack(std::move(conn));
                return out;
            }
            conn.reset();
        }
        conn = Conn::open(options.displayName, options.shm);
        auto out = f(conn.get());
        if (conn && !conn->broken()) giveBack(std::move(conn));
        return out;
    }

    void giveBack(std::unique_ptr<Conn> conn) {
        std::unique_lock lock(idleMutex);
        if (idle.size() < kMaxIdle) {
            idle.push_back(std::move(conn));
            return;
        }
        lock.unlock();  // closing talks to the server: not under the lock
    }
};

X11Grabber::X11Grabber() : X11Grabber(Options{}) {}

X11Grabber::X11Grabber(Options options) : pool_(std::make_unique<Pool>()) {
    x11::installHandlers();
    pool_->options = std::move(options);
}

X11Grabber::~X11Grabber() = default;

int64_t X11Grabber::numDisplays() {
    return pool_->run([](Conn* c) -> int64_t {
        if (!c) return 0;
        auto s = c->screens();
        return s ? static_cast<int64_t>(s->size()) : 0;
    });
}

Rect X11Grabber::bounds(int64_t display) {
    return pool_->run([display](Conn* c) -> Rect {
        if (!c) return Rect{};
        auto s = c->screens();
        if (!s || s->empty()) return Rect{};
        const Rect& origin = (*s)[0];
        const Rect& r = (*s)[size_t(normalise(display, s->size()))];
        return Rect{r.x0 - origin.x0, r.y0 - origin.y0, r.x1 - origin.x0, r.y1 - origin.y0};
    });
}

Result<FramePtr> X11Grabber::grab(int64_t display) {
    Path path = Path::NotYet;
    auto out = pool_->run([&](Conn* c) -> Result<FramePtr> {
        if (!c) return Error(kNoDisplaysText);
        auto s = c->screens();
        if (!s || s->empty()) return Error(kNoDisplaysText);
        int64_t i = normalise(display, s->size());
        auto shot = c->capture((*s)[size_t(i)], path);
        if (!shot) return Error::wrap(fmt::format("capture display {}", i), shot.error());
        return shot;
    });
    if (out) lastPath_.store(path);
    return out;
}

Error X11Grabber::grabView(int64_t display, const PixelUse& use) {
    Path path = Path::NotYet;
    Error err = pool_->run([&](Conn* c) -> Error {
        if (!c) return Error(kNoDisplaysText);
        auto s = c->screens();
        if (!s || s->empty()) return Error(kNoDisplaysText);
        int64_t i = normalise(display, s->size());
        if (Error e = c->view((*s)[size_t(i)], path, use))
            return Error::wrap(fmt::format("capture display {}", i), e);
        return {};
    });
    if (!err) lastPath_.store(path);
    return err;
}

Result<FramePtr> X11Grabber::captureRoot(const Rect& r) {
    Path path = Path::NotYet;
    auto out = pool_->run([&](Conn* c) -> Result<FramePtr> {
        if (!c) return Error("cannot connect to the X server");
        return c->capture(r, path);
    });
    if (out) lastPath_.store(path);
    return out;
}

}  // namespace qr::capture
