#include "capture/portal_screenshot.h"

#include <fmt/core.h>
#include <gio/gio.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "capture/gio_handles.h"

namespace qr::capture {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

using gio::ErrorSlot, gio::Unref, gio::VariantPtr, gio::SourceDestroy, gio::Free,
    gio::PrivateContext;

// One subscription to a D-Bus signal, dropped when it goes away.
class Subscription {
  public:
    Subscription(GDBusConnection* conn, const std::string& path, GDBusSignalCallback cb,
                 gpointer data)
        : conn_(conn),
          id_(g_dbus_connection_signal_subscribe(
              conn, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(),
              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, cb, data, nullptr)) {}
    ~Subscription() { g_dbus_connection_signal_unsubscribe(conn_, id_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    GDBusConnection* conn_;
    guint id_;
};

// The Response signal of one request.
struct Reply {
    bool done = false;
    bool timedOut = false;
    guint32 response = 2;
    std::string uri;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
    auto* reply = static_cast<Reply*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* raw = nullptr;
    g_variant_get(params, "(u@a{sv})", &reply->response, &raw);
    VariantPtr results(raw);
    const gchar* uri = nullptr;
    if (results && g_variant_lookup(results.get(), "uri", "&s", &uri)) reply->uri = uri;
    reply->done = true;
}

gboolean onTimeout(gpointer data) {
    static_cast<Reply*>(data)->timedOut = true;
    return G_SOURCE_REMOVE;
}

// The request object path the portal will use for our token.
std::string requestPath(GDBusConnection* conn, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(conn);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

Result<std::string> requestScreenshot(GDBusConnection* conn, const PortalOptions& options) {
    static std::atomic<unsigned> counter{0};
    std::string token = fmt::format("qr{}_{}", getpid(), counter.fetch_add(1));
    PrivateContext ctx;
    Reply reply;
    // Subscribed before the call, so a quick answer is not missed.
    std::string path = requestPath(conn, token);
    auto sub = std::make_unique<Subscription>(conn, path, onResponse, &reply);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(FALSE));
    ErrorSlot err;
    VariantPtr ret(g_dbus_connection_call_sync(
        conn, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
        g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        int(options.timeout.count()), nullptr, err.out()));
    if (!ret) return Error("screenshot portal: " + err.text());
    const gchar* handle = nullptr;
    g_variant_get(ret.get(), "(&o)", &handle);
    if (path != handle) {
        // An older portal that ignores handle_token: follow its own path.
        sub.reset();
        path = handle;
        sub = std::make_unique<Subscription>(conn, path, onResponse, &reply);
    }
    ret.reset();
    std::unique_ptr<GSource, SourceDestroy> timer(
        g_timeout_source_new(guint(options.timeout.count())));
    g_source_set_callback(timer.get(), onTimeout, &reply, nullptr);
    g_source_attach(timer.get(), ctx.get());
    while (!reply.done && !reply.timedOut) g_main_context_iteration(ctx.get(), TRUE);
    timer.reset();
    sub.reset();
    if (!reply.done)
        return Error(
            fmt::format("screenshot portal: no answer within {} ms", options.timeout.count()));
    if (reply.response == 1) return Error("screenshot portal: cancelled");
    if (reply.response != 0)
        return Error(fmt::format("screenshot portal: failed (response {})", reply.response));
    if (reply.uri.empty()) return Error("screenshot portal: no uri in the answer");
    return reply.uri;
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
