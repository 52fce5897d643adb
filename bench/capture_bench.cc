// Cost of one JPEG stream frame from a 1920x1080 display, the stream's path
// (XShmGetImage, our scaler reading the segment's B,G,R,X bytes in place,
// libjpeg-turbo reading BGRX) and the older one (grab to an RGBA frame,
// scale, encode), each step and the whole path, against floors measured in
// the same run on the same desktop (goal: the stream's path at most the sum
// of the floors):
//   - XShmGetImage alone into a reused segment,
//   - memcpy of the frame (what the pixel conversion is held against),
//   - libyuv ARGBScale bilinear to the same size (speed reference only: it
//     does not follow our pixel rule),
//   - libjpeg-turbo alone encoding the scaled frame,
// and against an ffmpeg x11grab run doing the same work.
//
// Usage: capture_bench [frames]   (starts its own Xvfb; prints a table)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format off
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture/jpeg.h"
#include "capture/pixel_convert.h"
#include "capture/scale.h"
#include "capture/x11_grabber.h"
#include "support/xvfb.h"

using namespace qr::capture;
using Clock = std::chrono::steady_clock;

namespace {

// Median milliseconds per call over n calls (after a few warm-up calls).
double perCall(int n, const std::function<void()>& f) {
    for (int i = 0; i < 3; ++i) f();
    std::vector<double> t;
    t.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A desktop-like picture: a background, windows with text-like stripes, a
// gradient and a photo-like noisy area.
bool drawDesktop(qr::testsupport::DesktopHelper& h) {
    std::vector<std::string> cmds = {"fill 0 0 1920 1080 2E3440",    "fill 0 1040 1920 40 1B1F27",
                                     "fill 100 80 900 620 ECEFF4",   "fill 100 80 900 28 4C566A",
                                     "fill 1050 150 780 500 FFFFFF", "pattern 1100 200 680 400 3",
                                     "fill 300 760 1300 240 D8DEE9"};
    for (int y = 130; y < 680; y += 18)
        for (int x = 130; x < 960; x += 97)
            cmds.push_back("fill " + std::to_string(x) + " " + std::to_string(y) + " " +
                           std::to_string(60 + (x * y) % 30) + " 9 3B4252");
    for (int i = 0; i < 64; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", 40 + i * 3, 60 + i * 2, 120 + i);
        cmds.push_back("fill " + std::to_string(320 + i * 20) + " 780 20 200 " + hex);
    }
    for (const auto& c : cmds)
        if (!h.command(c).empty()) return false;
    return true;
}

struct ShmFloor {
    Display* dpy = nullptr;
    XShmSegmentInfo info{};
    XImage* img = nullptr;

    bool open(const std::string& name, int w, int h) {
        dpy = XOpenDisplay(name.c_str());
        if (!dpy || !XShmQueryExtension(dpy)) return false;
        int scr = DefaultScreen(dpy);
        img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)),
                              ZPixmap, nullptr, &info, unsigned(w), unsigned(h));
        info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
        info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        XShmAttach(dpy, &info);
        XSync(dpy, False);
        shmctl(info.shmid, IPC_RMID, nullptr);
        return true;
    }
    void grab() { XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes); }
    ~ShmFloor() {
        if (!dpy) return;
        XShmDetach(dpy, &info);
        XSync(dpy, False);
        img->data = nullptr;
        XDestroyImage(img);
        shmdt(info.shmaddr);
        XCloseDisplay(dpy);
    }
};

// libjpeg-turbo alone at its quickest for this work: one compressor kept,
// jpeg_mem_dest into a buffer large enough, RGBA input, q55.
struct JpegFloor {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    std::vector<unsigned char> space = std::vector<unsigned char>(16 << 20);
    JpegFloor() {
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
    }
    ~JpegFloor() { jpeg_destroy_compress(&c); }
};

size_t jpegFloor(JpegFloor& j, const Frame& f) {
    jpeg_compress_struct& c = j.c;
    unsigned char* buf = j.space.data();
    unsigned long size = j.space.size();
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(f.width());
    c.image_height = JDIMENSION(f.height());
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 55, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(f.row(c.next_scanline));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return size;
}

// Runs ffmpeg with -benchmark; its real and user CPU time in ms (-1 on failure).
struct FfTimes {
    double real = -1, user = -1;
};

FfTimes ffmpegRun(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[4096];
    FfTimes t;
    while (std::fgets(line, sizeof line, p)) {
        const char* u = std::strstr(line, "bench: utime=");
        const char* r = std::strstr(line, "rtime=");
        if (u && r) {
            t.user = std::atof(u + 13) * 1000;
            t.real = std::atof(r + 6) * 1000;
        }
    }
    if (pclose(p) != 0) return {};
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    qr::testsupport::Xvfb server;
    if (!server.start({"1920x1080x24", {}, false})) {
        std::fprintf(stderr, "capture_bench: Xvfb did not start\n");
        return 1;
    }
    qr::testsupport::DesktopHelper helper;
    if (!helper.start(server.name()) || !drawDesktop(helper)) {
        std::fprintf(stderr, "capture_bench: could not draw the desktop\n");
        return 1;
    }

    ShmFloor shm;
    if (!shm.open(server.name(), 1920, 1080)) {
        std::fprintf(stderr, "capture_bench: no MIT-SHM\n");
        return 1;
    }
    X11Grabber grabber(X11Grabber::Options{server.name(), X11Grabber::Shm::Auto});
    auto shot = grabber.grab(0);
    if (!shot || grabber.lastPath() != X11Grabber::Path::Shm) {
        std::fprintf(stderr, "capture_bench: grab failed or not through SHM\n");
        return 1;
    }
    FramePtr full = *shot;
    FramePtr scaled = downscale(full, 1600, Even::No);
    std::vector<uint8_t> a(1920 * 1080 * 4), b(1920 * 1080 * 4), yuvOut(1600 * 900 * 4);
    std::memcpy(a.data(), shm.img->data, a.size());
    PixelLayout layout{shm.img->bits_per_pixel,         shm.img->bytes_per_line,
                       shm.img->byte_order == MSBFirst, uint32_t(shm.img->red_mask),
                       uint32_t(shm.img->green_mask),   uint32_t(shm.img->blue_mask)};
    JpegFloor jf;
    size_t floorBytes = 0;
    JpegEncoder enc;
    std::vector<uint8_t> out;

    // Every measurement runs in each of several rounds, interleaved, and
    // keeps its best round's median: a burst of load elsewhere on the machine
    // then spoils one round of one measurement, not the comparison.
    struct Measure {
        std::function<void()> f;
        double best = 1e300;
    };
    Measure mShm{[&] { shm.grab(); }};
    Measure mCopy{[&] {
        std::memcpy(b.data(), a.data(), a.size());
        asm volatile("" : : "r"(b.data()) : "memory");
    }};
    // Not one of the floors: the segment copied right after the server wrote
    // it, to tell cache effects apart.
    Measure mShmCopy{[&] {
        shm.grab();
        std::memcpy(b.data(), shm.img->data, b.size());
        asm volatile("" : : "r"(b.data()) : "memory");
    }};
    Measure mYuv{[&] {
        libyuv::ARGBScale(a.data(), 1920 * 4, 1920, 1080, yuvOut.data(), 1600 * 4, 1600, 900,
                          libyuv::kFilterBilinear);
    }};
    Measure mJpegFloor{[&] { floorBytes = jpegFloor(jf, *scaled); }};
    Measure mGrab{[&] { (void)grabber.grab(0); }};
    Measure mConvert{[&] {
        convertToRGBA(layout, reinterpret_cast<const uint8_t*>(shm.img->data), 1920, 1080, b.data(),
                      1920 * 4);
    }};
    Measure mScale{[&] { (void)downscale(full, 1600, Even::No); }};
    Measure mEncode{[&] { (void)enc.encode(*scaled, 55, out); }};
    Measure mWhole{[&] {
        auto g = grabber.grab(0);
        FramePtr s = downscale(*g, 1600, Even::No);
        (void)enc.encode(*s, 55, out);
    }};
    // The stream's path (captureLoopJPEG's work per frame) and its steps.
    std::vector<uint8_t> outView;
    Measure mWholeView{[&] {
        (void)grabber.grabView(0, [&](const PixelView& v) {
            const Size s = downscaleSize(v.width, v.height, 1600, Even::No);
            (void)enc.encode(v, s.w, s.h, 55, outView);
        });
    }};
    const PixelView segment{reinterpret_cast<const uint8_t*>(shm.img->data), 1920, 1080,
                            shm.img->bytes_per_line, Channels::BGRX};
    Frame scaledFrame;
    scaledFrame.bounds = Rect{0, 0, 1600, 900};
    scaledFrame.stride = 1600 * 4;
    scaledFrame.pix.resize(1600 * 900 * 4);
    scaleInto(segment, scaledFrame);
    PixelView scaledBgrx = viewOf(scaledFrame);
    scaledBgrx.order = Channels::BGRX;
    Measure mGrabView{[&] { (void)grabber.grabView(0, [](const PixelView&) {}); }};
    Measure mScaleView{[&] { scaleInto(segment, scaledFrame); }};
    Measure mEncodeView{[&] { (void)enc.encode(scaledBgrx, 55, outView); }};
    // Our scaler on the segment fresh from the server, against the memcpy of
    // it above: what reading a grab that is not in the cache costs.
    Measure mShmScale{[&] {
        shm.grab();
        scaleInto(segment, scaledFrame);
    }};
    // Not one of the floors either: the floors chained into one path, with
    // the same data flow as ours (segment -> frame -> scaled -> JPEG).
    Frame yuvFrame;
    yuvFrame.bounds = Rect{0, 0, 1600, 900};
    yuvFrame.stride = 1600 * 4;
    yuvFrame.pix.resize(yuvOut.size());
    Measure mFloorChain{[&] {
        shm.grab();
        std::memcpy(b.data(), shm.img->data, b.size());
        libyuv::ARGBScale(b.data(), 1920 * 4, 1920, 1080, yuvFrame.pix.data(), 1600 * 4, 1600, 900,
                          libyuv::kFilterBilinear);
        (void)jpegFloor(jf, yuvFrame);
    }};
    Measure* all[] = {&mShm,      &mCopy,      &mShmCopy,    &mYuv,     &mJpegFloor,  &mGrab,
                      &mConvert,  &mScale,     &mEncode,     &mWhole,   &mFloorChain, &mWholeView,
                      &mGrabView, &mScaleView, &mEncodeView, &mShmScale};
    const int rounds = 5;
    for (int r = 0; r < rounds; ++r)
        for (Measure* m : all) m->best = std::min(m->best, perCall(std::max(5, n / rounds), m->f));
    const double tShm = mShm.best, tCopy = mCopy.best, tShmCopy = mShmCopy.best, tYuv = mYuv.best,
                 tJpegFloor = mJpegFloor.best, tGrab = mGrab.best, tConvert = mConvert.best,
                 tScale = mScale.best, tEncode = mEncode.best, tWhole = mWhole.best,
                 tFloorChain = mFloorChain.best, tWholeView = mWholeView.best,
                 tGrabView = mGrabView.best, tScaleView = mScaleView.best,
                 tEncodeView = mEncodeView.best, tShmScale = mShmScale.best;

    // ---- ffmpeg ------------------------------------------------------------------
    const std::string frames = std::to_string(n);
    std::vector<std::string> base = {"ffmpeg", "-hide_banner", "-nostdin",    "-benchmark",
                                     "-f",     "x11grab",      "-video_size", "1920x1080"};
    std::vector<std::string> tail = {"-i",    server.name(), "-vf", "scale=1600:900", "-c:v",
                                     "mjpeg", "-q:v",        "5",   "-frames:v",      frames,
                                     "-f",    "null",        "-"};
    std::vector<std::string> paced = base, unpaced = base;
    paced.insert(paced.end(), tail.begin(), tail.end());
    unpaced.push_back("-framerate");
    unpaced.push_back("1000");
    unpaced.insert(unpaced.end(), tail.begin(), tail.end());
    FfTimes ffPaced = ffmpegRun(paced);
    FfTimes ffUnpaced = ffmpegRun(unpaced);

    double floors = tShm + tCopy + tYuv + tJpegFloor;
    double steps = tGrab + tScale + tEncode;
    std::printf(
        "capture_bench: %d frames of 1920x1080 -> 1600x900, q55 (ms per frame, best of 5 rounds' "
        "medians)\n",
        n);
    std::printf("  %-34s %8.3f   | floor %-28s %8.3f\n", "grab (queries + SHM + convert)", tGrab,
                "XShmGetImage alone", tShm);
    std::printf("  %-34s %8.3f   | floor %-28s %8.3f\n", "  of which convert to RGBA", tConvert,
                "memcpy of the frame", tCopy);
    std::printf("  %-34s %8.3f   | floor %-28s %8.3f\n", "scale to 1600x900", tScale,
                "libyuv ARGBScale bilinear", tYuv);
    std::printf("  %-34s %8.3f   | floor %-28s %8.3f\n", "encode q55 (ours)", tEncode,
                "libjpeg-turbo alone", tJpegFloor);
    std::printf("  %-34s %8.3f   | %-34s %8.3f\n", "sum of our steps", steps, "sum of the floors",
                floors);
    std::printf(
        "  (XShmGetImage then memcpy of the fresh segment: %.3f; then our scaler on it: "
        "%.3f)\n",
        tShmCopy, tShmScale);
    std::printf("  %-34s %8.3f   | ratio to the floors %.2f\n", "older path (RGBA), measured",
                tWhole, tWhole / floors);
    std::printf(
        "  the stream's path, apart (it scales band by band while encoding): grab lending the "
        "segment %.3f, scale of the segment's BGRX %.3f, encode BGRX %.3f\n",
        tGrabView, tScaleView, tEncodeView);
    std::printf(
        "  %-34s %8.3f   | ratio to the floors %.2f (goal <= 1.00)%s; to the older "
        "path %.2f\n",
        "the stream's path, measured", tWholeView, tWholeView / floors,
        tWholeView / floors <= 1.0 ? "" : "  ** above the goal **", tWholeView / tWhole);
    std::printf("  (the floors chained into one path: %.3f; whole path / that: %.2f)\n",
                tFloorChain, tWhole / tFloorChain);
    std::printf("  jpeg size: ours %zu bytes (older path %zu), floor %zu bytes\n", outView.size(),
                out.size(), floorBytes);
    // Ours runs on one thread: its CPU time per frame is its wall time.
    if (ffPaced.real > 0)
        std::printf(
            "  ffmpeg x11grab as specified (paced at its default 29.97 fps): %.3f ms/frame wall "
            "(%.2fx ours), "
            "%.3f ms CPU (%.2fx ours)\n",
            ffPaced.real / n, ffPaced.real / n / tWhole, ffPaced.user / n,
            ffPaced.user / n / tWhole);
    if (ffUnpaced.real > 0)
        std::printf(
            "  ffmpeg x11grab -framerate 1000 (unpaced, threaded encoder):   %.3f ms/frame wall "
            "(%.2fx ours), "
            "%.3f ms CPU (%.2fx ours)\n",
            ffUnpaced.real / n, ffUnpaced.real / n / tWhole, ffUnpaced.user / n,
            ffUnpaced.user / n / tWhole);
    helper.stop();
    return 0;
}
