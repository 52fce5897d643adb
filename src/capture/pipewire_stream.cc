#include "capture/pipewire_stream.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture/pixel_convert.h"

// PipeWire's and SPA's headers and macros build their objects with C and
// GNU idioms that -Wpedantic reports in C++ (compound literals, statement
// expressions); the macros expand in this file, so it is exempt throughout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace qr::capture {

struct PipeWireStream::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};
    uint32_t node = 0;
    // Of the loop thread only.
    spa_video_info_raw format{};

    mutable std::mutex mFrameMutex;
    mutable std::condition_variable cv;
    FramePtr latest;  // guarded by mFrameMutex, like the three below
    uint64_t frames = 0;
    bool ended = false;
    std::string reason;

    void end(std::string why) {
        {
            std::lock_guard lock(mFrameMutex);
            if (ended) return;
            ended = true;
            reason = std::move(why);
        }
        cv.notify_all();
    }
    void publish(FramePtr frame) {
        {
            std::lock_guard lock(mFrameMutex);
            latest = std::move(frame);
            ++frames;
        }
        cv.notify_all();
    }
    ~Impl();
};

namespace {

std::once_flag pwInitOnce;

// The layout convertToRGBA reads for a 32-bit SPA format; false for one we
// did not ask for.
bool layoutOf(uint32_t format, int64_t stride, PixelLayout& out) {
    out = PixelLayout{32, stride, false, 0, 0, 0};
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            // B, G, R, x in memory: 0xxxRRGGBB read little-endian.
            out.redMask = 0xff0000, out.greenMask = 0xff00, out.blueMask = 0xff;
            return true;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            out.redMask = 0xff, out.greenMask = 0xff00, out.blueMask = 0xff0000;
            return true;
        default:
            return false;
    }
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<PipeWireStream::Impl*>(data);
    // Errors of other objects show in the stream's own state.
    if (id == PW_ID_CORE)
        impl->end(fmt::format("PipeWire connection: {} ({})", message ? message : "",
                              std::strerror(-res)));
}

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
}();

void onGlobalRemove(void* data, uint32_t id) {
    auto* impl = static_cast<PipeWireStream::Impl*>(data);
    if (id == impl->node) impl->end("the screen's PipeWire node went away");
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = onGlobalRemove;
    return e;
}();

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* impl = static_cast<PipeWireStream::Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
        impl->end(fmt::format("PipeWire stream: {}", error ? error : "error"));
    else if (state == PW_STREAM_STATE_UNCONNECTED)
        impl->end("PipeWire stream disconnected");
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* impl = static_cast<PipeWireStream::Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    impl->format = info;
    // Shared memory only: without a GPU there is nothing to import a
    // DMA-BUF into, and mapped memory is what the conversion reads.
    uint8_t buf[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(impl->stream, &buffers, 1);
}

void convertBuffer(PipeWireStream::Impl* impl, const spa_buffer* buf) {
    const spa_data& d = buf->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return;
    int64_t w = impl->format.size.width, h = impl->format.size.height;
    int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : 4 * w;
    PixelLayout layout;
    if (w <= 0 || h <= 0 || !layoutOf(impl->format.format, stride, layout)) return;
    uint64_t need = uint64_t(d.chunk->offset) + uint64_t(stride) * uint64_t(h - 1) + 4 * w;
    if (need > d.maxsize) return;
    auto frame = makeFrameForWriting(w, h);
    const auto* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    convertToRGBA(layout, src, w, h, frame->pix.data(), frame->stride);
    impl->publish(std::move(frame));
}

void onProcess(void* data) {
    auto* impl = static_cast<PipeWireStream::Impl*>(data);
    // Only the newest of the buffers waiting counts.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(impl->stream)) {
        if (newest) pw_stream_queue_buffer(impl->stream, newest);
        newest = b;
    }
    if (newest == nullptr) return;
    convertBuffer(impl, newest->buffer);
    pw_stream_queue_buffer(impl->stream, newest);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
}();

// The formats we take, any size, any rate.
const spa_pod* formatParam(spa_pod_builder* b) {
    spa_rectangle def{1280, 800}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
}

}  // namespace

PipeWireStream::Impl::~Impl() {
    if (loop) pw_thread_loop_lock(loop);
    if (stream) {
        spa_hook_remove(&streamListener);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
    }
    if (registry) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
    }
    if (loop) {
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
}

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::open(UniqueFd remote, uint32_t node) {
    std::call_once(pwInitOnce, [] { pw_init(nullptr, nullptr); });
    auto impl = std::make_unique<Impl>();
    impl->node = node;
    impl->loop = pw_thread_loop_new("qr-pipewire", nullptr);
    if (!impl->loop) return Error::sys("PipeWire thread loop", errno);
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (!impl->context) return Error::sys("PipeWire context", errno);
    if (pw_thread_loop_start(impl->loop) < 0) {
        pw_context_destroy(std::exchange(impl->context, nullptr));
        pw_thread_loop_destroy(std::exchange(impl->loop, nullptr));
        return Error::sys("PipeWire thread loop start", errno);
    }
    pw_thread_loop_lock(impl->loop);
    Error err = [&]() -> Error {
        // The core takes the descriptor, even when it fails.
        impl->core = pw_context_connect_fd(impl->context, remote.release(), nullptr, 0);
        if (!impl->core) return Error::sys("PipeWire connect", errno);
        pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
        impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
        if (impl->registry)
            pw_registry_add_listener(impl->registry, &impl->registryListener, &kRegistryEvents,
                                     impl.get());
        impl->stream =
            pw_stream_new(impl->core, "qr-capture",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!impl->stream) return Error::sys("PipeWire stream", errno);
        pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
        uint8_t buf[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
        const spa_pod* params[] = {formatParam(&b)};
        auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_DONT_RECONNECT);
        int res = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, node, flags, params, 1);
        if (res < 0) return Error::sys("PipeWire stream connect", -res);
        return {};
    }();
    pw_thread_loop_unlock(impl->loop);
    if (err) return err;
    return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireStream::~PipeWireStream() = default;

FramePtr PipeWireStream::latest() const {
    std::lock_guard lock(impl_->mFrameMutex);
    return impl_->latest;
}

FramePtr PipeWireStream::waitFirstFrame(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mFrameMutex);
    impl_->cv.wait_for(lock, timeout, [&] { return impl_->latest || impl_->ended; });
    return impl_->latest;
}

uint64_t PipeWireStream::frames() const {
    std::lock_guard lock(impl_->mFrameMutex);
    return impl_->frames;
}

bool PipeWireStream::ended() const {
    std::lock_guard lock(impl_->mFrameMutex);
    return impl_->ended;
}

std::string PipeWireStream::endReason() const {
    std::lock_guard lock(impl_->mFrameMutex);
    return impl_->reason;
}

std::string PipeWireStream::state() const {
    pw_thread_loop_lock(impl_->loop);
    const char* err = nullptr;
    std::string st = pw_stream_state_as_string(pw_stream_get_state(impl_->stream, &err));
    if (err) st += std::string(" (") + err + ")";
    pw_thread_loop_unlock(impl_->loop);
    return st;
}

Result<UniqueFd> connectPipeWire(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return Error("PipeWire socket: bad path");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::sys("PipeWire socket", errno);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return Error::sys(fmt::format("PipeWire socket {}", path), errno);
    return fd;
}

std::string defaultPipeWireSocket() {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return {};
    const char* name = std::getenv("PIPEWIRE_REMOTE");
    if (name && *name == '/') return name;
    return std::string(dir) + "/" + (name && *name ? name : "pipewire-0");
}

}  // namespace qr::capture

#pragma GCC diagnostic pop
