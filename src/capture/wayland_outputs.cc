#include "capture/wayland_outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace qr::capture {
namespace {

struct Output {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    // From wl_output: position and current mode (physical pixels).
    int32_t gx = 0, gy = 0, modeW = 0, modeH = 0;
    // From xdg-output: the logical rectangle.
    bool logical = false;
    int32_t lx = 0, ly = 0, lw = 0, lh = 0;
};

struct Registry {
    wl_registry* registry = nullptr;
    zxdg_output_manager_v1* manager = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;
};

// Listeners: libwayland calls every entry, so each one must exist.
void outGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                 const char*, const char*, int32_t) {
    auto* o = static_cast<Output*>(data);
    o->gx = x;
    o->gy = y;
}
void outMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto* o = static_cast<Output*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        o->modeW = w;
        o->modeH = h;
    }
}
void outDone(void*, wl_output*) {}
void outScale(void*, wl_output*, int32_t) {}
void outName(void*, wl_output*, const char*) {}
void outDescription(void*, wl_output*, const char*) {}
const wl_output_listener outputListener = {outGeometry, outMode, outDone,
                                           outScale,    outName, outDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* o = static_cast<Output*>(data);
    o->logical = true;
    o->lx = x;
    o->ly = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto* o = static_cast<Output*>(data);
    o->logical = true;
    o->lw = w;
    o->lh = h;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void*, zxdg_output_v1*, const char*) {}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdgListener = {xdgPosition, xdgSize, xdgDone, xdgName,
                                             xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
            uint32_t version) {
    auto* r = static_cast<Registry*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto o = std::make_unique<Output>();
        o->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 3)));
        wl_output_add_listener(o->output, &outputListener, o.get());
        r->outputs.push_back(std::move(o));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        r->manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

struct DisplayCloser {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

}  // namespace

std::optional<std::vector<Rect>> waylandOutputs(const std::string& displayName) {
    std::unique_ptr<wl_display, DisplayCloser> display(
        wl_display_connect(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display) return std::nullopt;
    Registry r;
    r.registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(r.registry, &registryListener, &r);
    bool ok = wl_display_roundtrip(display.get()) >= 0;  // the globals
    if (ok && r.manager)
        for (auto& o : r.outputs) {
            o->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, o->output);
            zxdg_output_v1_add_listener(o->xdg, &xdgListener, o.get());
        }
    ok = ok && wl_display_roundtrip(display.get()) >= 0;  // the outputs' events
    std::vector<Rect> out;
    for (auto& o : r.outputs) {
        if (o->logical)
            out.push_back(Rect{o->lx, o->ly, int64_t(o->lx) + o->lw, int64_t(o->ly) + o->lh});
        else
            out.push_back(Rect{o->gx, o->gy, int64_t(o->gx) + o->modeW, int64_t(o->gy) + o->modeH});
        if (o->xdg) zxdg_output_v1_destroy(o->xdg);
        if (o->output) wl_output_destroy(o->output);
    }
    if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
    wl_registry_destroy(r.registry);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace qr::capture
