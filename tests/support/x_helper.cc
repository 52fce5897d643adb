// Desktop helper of the X11 tests and benchmarks: connects to an X server and stays
// connected (RandR monitors a client made vanish when it disconnects), then
// obeys commands read from stdin, one per line, answering "ok" or
// "error <text>" on stdout after the server has carried them out:
//
//   monitors P WxH+X+Y [WxH+X+Y ...]  one RandR monitor each, the P-th primary;
//                                     the first takes the screen's output, so
//                                     no automatic monitor remains
//   fill X Y W H RRGGBB               a solid rectangle on the root window
//   pattern X Y W H SEED              patternPixel() colours (root coordinates)
//
// It ends at the end of its input.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pattern.h"

namespace {

Display* dpy = nullptr;
int errors = 0;
std::string lastError;

int onError(Display* d, XErrorEvent* ev) {
    ++errors;
    char text[128] = {};
    XGetErrorText(d, ev->error_code, text, sizeof text);
    lastError = std::string(text) + " (request " + std::to_string(ev->request_code) + "." +
                std::to_string(ev->minor_code) + ")";
    return 0;
}

unsigned long pixelOf(uint8_t r, uint8_t g, uint8_t b) {
    Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
    auto put = [](unsigned long mask, uint8_t c) -> unsigned long {
        if (!mask) return 0;
        int shift = std::countr_zero(mask);
        unsigned long max = mask >> shift;
        return ((c * max + 127) / 255) << shift;
    };
    return put(v->red_mask, r) | put(v->green_mask, g) | put(v->blue_mask, b);
}

bool parseGeometry(const std::string& s, XRRMonitorInfo& m) {
    return std::sscanf(s.c_str(), "%dx%d+%d+%d", &m.width, &m.height, &m.x, &m.y) == 4;
}

std::string monitors(std::istringstream& in) {
    int primary = 0;
    in >> primary;
    std::vector<std::string> geoms;
    for (std::string g; in >> g;) geoms.push_back(g);
    Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    if (!res || res->noutput < 1) return "error no outputs";
    RROutput output = res->outputs[0];
    XRRFreeScreenResources(res);
    for (size_t i = 0; i < geoms.size(); ++i) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
        if (!parseGeometry(geoms[i], *m)) return "error bad geometry " + geoms[i];
        std::string name = "QR-" + std::to_string(i);
        m->name = XInternAtom(dpy, name.c_str(), False);
        m->primary = int(i) == primary;
        m->automatic = False;
        m->mwidth = m->width / 4;
        m->mheight = m->height / 4;
        if (i == 0) m->outputs[0] = output;
        XRRSetMonitor(dpy, root, m);
        XFree(m);
    }
    XSync(dpy, False);
    return errors ? "error " + lastError : "ok";
}

std::string fill(std::istringstream& in) {
    int x, y, w, h;
    std::string hex;
    if (!(in >> x >> y >> w >> h >> hex)) return "error usage";
    unsigned long rgb = std::stoul(hex, nullptr, 16);
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    XSetForeground(dpy, gc, pixelOf(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)));
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, unsigned(w), unsigned(h));
    XSync(dpy, False);
    return errors ? "error " + lastError : "ok";
}

std::string pattern(std::istringstream& in) {
    int x, y, w, h;
    unsigned seed;
    if (!(in >> x >> y >> w >> h >> seed)) return "error usage";
    int scr = DefaultScreen(dpy);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)),
                               ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(h)));
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            auto c = qr::testsupport::patternPixel(x + i, y + j, seed);
            XPutPixel(img, i, j, pixelOf(c.r, c.g, c.b));
        }
    XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, scr), img, 0, 0, x, y, unsigned(w),
              unsigned(h));
    XDestroyImage(img);
    XSync(dpy, False);
    return errors ? "error " + lastError : "ok";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DISPLAY\n", argv[0]);
        return 2;
    }
    dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        std::puts("error cannot open display");
        return 1;
    }
    XSetErrorHandler(onError);
    // A test may kill the server under us: leave quietly.
    XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        errors = 0;
        std::string reply = cmd == "monitors"  ? monitors(in)
                            : cmd == "fill"    ? fill(in)
                            : cmd == "pattern" ? pattern(in)
                                               : "error unknown command";
        std::cout << reply << std::endl;
    }
    XCloseDisplay(dpy);
    return 0;
}
