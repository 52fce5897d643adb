// Frames per second delivered and CPU per frame of the Wayland screen cast
// path (mutter's screen cast over PipeWire, our conversion to RGBA) beside
// the X11 path (XShmGetImage and conversion on Xvfb) at 1280x800 and
// 1920x1080, in the same run. The desktop shows a 30 fps video window; the
// X11 path grabs at 30 fps for the same time.
//
// CPU is this process's (user + system), so the compositor's and the X
// server's own work is left out on both sides. The screenshot portal cannot
// run on mutter alone (its GNOME backend asks gnome-shell), so its figure is
// the reference measured elsewhere: one portal round trip and a PNG per
// frame, a few frames per second.
//
// Usage: wayland_capture_bench [seconds]   (starts its own desktops)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/mutter_grabber.h"
#include "capture/x11_grabber.h"
#include "support/gnome_desktop.h"
#include "support/xvfb.h"

using namespace qr::capture;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Figures {
    double fps = 0;
    double cpuMsPerFrame = 0;
    bool ok = false;
};

Figures screenCast(const std::string& size, double seconds) {
    qr::testsupport::GnomeDesktop d;
    qr::testsupport::GnomeDesktop::Options o;
    o.monitors = {size};
    if (!d.start(o)) {
        std::fprintf(stderr, "wayland_capture_bench: %s\n", d.why().c_str());
        return {};
    }
    MutterOptions mo;
    mo.busAddress = d.busAddress();
    mo.pipewireSocket = d.pipewireSocket();
    MutterGrabber g(mo);
    auto s = g.session();
    if (!s) return {};
    // Settled first: the window maps and the stream reaches its rate.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t f0 = s->frames(0);
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t frames = s->frames(0) - f0;
    double cpu = cpuSeconds() - c0;
    if (frames == 0) return {};
    return {double(frames) / wall, cpu * 1000 / double(frames), true};
}

Figures x11(const std::string& size, double seconds) {
    qr::testsupport::Xvfb server;
    if (!server.start({size + "x24", {}, false})) return {};
    X11Grabber g(X11Grabber::Options{server.name(), X11Grabber::Shm::Auto});
    if (!g.grab(0)) return {};
    auto gap = std::chrono::microseconds(1'000'000 / 30);
    uint64_t frames = 0;
    double c0 = cpuSeconds();
    auto t0 = Clock::now(), next = t0;
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        if (g.grab(0)) ++frames;
        next += gap;
        std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - c0;
    if (frames == 0) return {};
    return {double(frames) / wall, cpu * 1000 / double(frames), true};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    std::printf("wayland_capture_bench: %.0f s per path, 30 fps source (frames/s, CPU ms/frame)\n",
                seconds);
    std::printf("  %-10s %-28s %-28s %s\n", "size", "mutter screen cast", "X11 (Xvfb, SHM)",
                "ratio of CPU per frame");
    int status = 0;
    for (const char* size : {"1280x800", "1920x1080"}) {
        Figures w = screenCast(size, seconds);
        Figures x = x11(size, seconds);
        if (!w.ok || !x.ok) {
            std::printf("  %-10s %s\n", size, !w.ok ? "screen cast failed" : "X11 failed");
            status = 1;
            continue;
        }
        std::printf(
            "  %-10s %6.1f fps %7.3f ms        %6.1f fps %7.3f ms        %.2f (goal <= 1.5)\n",
            size, w.fps, w.cpuMsPerFrame, x.fps, x.cpuMsPerFrame,
            w.cpuMsPerFrame / x.cpuMsPerFrame);
    }
    std::printf(
        "  screenshot portal (reference it replaces): a portal round trip and a PNG per frame, "
        "a few frames per second; not measurable on mutter alone\n");
    return status;
}
