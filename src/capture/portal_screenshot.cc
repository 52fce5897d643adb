#include "capture/portal_screenshot.h"

#include <fmt/core.h>
#include <gio/gio.h>
#include <png.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "capture/gio_handles.h"
#include "capture/portal_request.h"

namespace qr::capture {
namespace {

using gio::ErrorSlot, gio::Unref, gio::VariantPtr, gio::Free;

Result<std::string> requestScreenshot(GDBusConnection* conn, const PortalOptions& options) {
    auto answer = portalRequest(
        conn, "org.freedesktop.portal.Screenshot", "Screenshot",
        [](const char* token) {
            GVariantBuilder opts;
            g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token));
            g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
            g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(FALSE));
            return g_variant_new("(sa{sv})", "", &opts);
        },
        options.timeout, options.timeout);
    if (!answer) return Error("screenshot portal: " + answer.error().text());
    if (answer->code == 1) return Error("screenshot portal: cancelled");
    if (answer->code != 0)
        return Error(fmt::format("screenshot portal: failed (response {})", answer->code));
    const gchar* uri = nullptr;
    if (!answer->results || !g_variant_lookup(answer->results.get(), "uri", "&s", &uri))
        return Error("screenshot portal: no uri in the answer");
    return std::string(uri);
}

}  // namespace

Result<FramePtr> readPng(const std::string& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return Error(fmt::format("png {}: {}", path, img.message));
    // Frees what reading holds on every way out (again after a finished read is harmless).
    std::unique_ptr<png_image, decltype(&png_image_free)> reading(&img, png_image_free);
    img.format = PNG_FORMAT_RGBA;
    std::shared_ptr<Frame> frame;
    try {
        frame = makeFrameForWriting(img.width, img.height);
    } catch (const std::bad_alloc&) {
        return Error(fmt::format("png {}: no memory for {}x{}", path, img.width, img.height));
    }
    if (!png_image_finish_read(&img, nullptr, frame->pix.data(), png_int_32(frame->stride),
                               nullptr))
        return Error(fmt::format("png {}: {}", path, img.message));
    for (size_t i = 3; i < frame->pix.size(); i += 4) frame->pix[i] = 255;
    return FramePtr(std::move(frame));
}

Result<FramePtr> portalScreenshot(const PortalOptions& options) {
    ErrorSlot busErr;
    GDBusConnection* raw =
        options.busAddress.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, busErr.out())
            : g_dbus_connection_new_for_address_sync(
                  options.busAddress.c_str(),
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, busErr.out());
    if (!raw) return Error("session bus: " + busErr.text());
    std::unique_ptr<GDBusConnection, Unref> conn(raw);
    // The shared session bus would otherwise end the process when it closes.
    g_dbus_connection_set_exit_on_close(raw, FALSE);
    auto uri = requestScreenshot(raw, options);
    if (!options.busAddress.empty()) g_dbus_connection_close_sync(raw, nullptr, nullptr);
    if (!uri) return uri.error();
    ErrorSlot uriErr;
    std::unique_ptr<gchar, Free> file(g_filename_from_uri(uri->c_str(), nullptr, uriErr.out()));
    if (!file) return Error("screenshot portal: " + uriErr.text());
    std::string path = file.get();
    auto frame = readPng(path);
    ::unlink(path.c_str());
    return frame;
}

}  // namespace qr::capture
