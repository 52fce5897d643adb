#include "capture/portal_session.h"

#include <fmt/core.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "capture/gio_handles.h"
#include "capture/portal_request.h"
#include "capture/restore_token.h"

namespace qr::capture {

namespace {

using gio::callSync, gio::VariantPtr;

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// ScreenCast source types and cursor modes, RemoteDesktop device types.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
constexpr uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
// "Permanently, until revoked".
constexpr uint32_t kPersistUntilRevoked = 2;
// The first versions that take persist_mode.
constexpr uint32_t kScreenCastPersistVersion = 4, kRemoteDesktopPersistVersion = 2;

uint32_t propertyU32(GDBusConnection* conn, const char* iface, const char* name,
                     std::chrono::milliseconds timeout) {
    auto r = callSync(conn, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties",
                      "Get", g_variant_new("(ss)", iface, name), "(v)", timeout);
    if (!r.value) return 0;
    GVariant* inner = nullptr;
    g_variant_get(r.value.get(), "(v)", &inner);
    VariantPtr v(inner);
    return g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v.get()) : 0;
}

std::atomic<uint64_t> tokenCounter{0};

std::string newToken() { return fmt::format("qr{}_s{}", ::getpid(), tokenCounter.fetch_add(1)); }

}  // namespace

struct PortalSession::Bus {
    gio::ConnectionPtr conn;
    std::string sessionHandle;
    std::chrono::milliseconds timeout{10'000};

    ~Bus() {
        if (conn && !sessionHandle.empty())
            callSync(conn.get(), kPortalBusName, sessionHandle, kSession, "Close", nullptr, nullptr,
                     std::chrono::seconds(2));
    }

    // Calls a method that answers through a request object, and waits for
    // its Response (the user's answer to a dialog, for Start). `fill` adds
    // the method's options; `parentWindow` is given to Start only.
    Result<VariantPtr> request(const char* iface, const char* method,
                               const std::function<void(GVariantBuilder*)>& fill,
                               const char* parentWindow, std::chrono::milliseconds answerTimeout) {
        auto answer = portalRequest(
            conn.get(), iface, method,
            [&](const char* token) {
                GVariantBuilder opts;
                g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token));
                fill(&opts);
                if (sessionHandle.empty()) return g_variant_new("(a{sv})", &opts);
                if (parentWindow)
                    return g_variant_new("(osa{sv})", sessionHandle.c_str(), parentWindow, &opts);
                return g_variant_new("(oa{sv})", sessionHandle.c_str(), &opts);
            },
            timeout, answerTimeout);
        if (!answer) return Error::wrap(fmt::format("{}.{}", iface, method), answer.error());
        if (answer->code == 1) return Error(kPortalRefusedText);
        if (answer->code != 0)
            return Error(fmt::format("{}.{}: the portal ended the request (response {})", iface,
                                     method, answer->code));
        return std::move(answer->results);
    }

    Result<UniqueFd> openPipeWireRemote() {
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        GUnixFDList* fds = nullptr;
        gio::ErrorSlot err;
        VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            conn.get(), kPortalBusName, kPortalObjectPath, kScreenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", sessionHandle.c_str(), &opts), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), nullptr, &fds, nullptr, err.out()));
        std::unique_ptr<GUnixFDList, gio::Unref> owned(fds);
        if (!reply) return Error(fmt::format("{}.OpenPipeWireRemote: {}", kScreenCast, err.text()));
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        gio::ErrorSlot fdErr;
        int fd = fds ? g_unix_fd_list_get(fds, index, fdErr.out()) : -1;
        if (fd < 0) return Error("OpenPipeWireRemote: no descriptor: " + fdErr.text());
        return UniqueFd(fd);
    }

    // The input calls: (o a{sv} <rest>), the options empty.
    Error input(const char* method, GVariant* rest) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
        g_variant_builder_add(&b, "o", sessionHandle.c_str());
        g_variant_builder_add_value(&b, g_variant_new("a{sv}", nullptr));
        VariantPtr restOwned(g_variant_ref_sink(rest));
        GVariantIter it;
        g_variant_iter_init(&it, restOwned.get());
        while (GVariant* child = g_variant_iter_next_value(&it)) {
            g_variant_builder_add_value(&b, child);
            g_variant_unref(child);
        }
        auto r = callSync(conn.get(), kPortalBusName, kPortalObjectPath, kRemoteDesktop, method,
                          g_variant_builder_end(&b), nullptr, timeout);
        return r.value ? Error() : Error(r.error);
    }
};

PortalVersions portalVersions(const PortalCastOptions& options) {
    std::string why;
    gio::ConnectionPtr conn(gio::openBus(options.busAddress, why));
    if (!conn) return {};
    return PortalVersions{propertyU32(conn.get(), kScreenCast, "version", options.timeout),
                          propertyU32(conn.get(), kRemoteDesktop, "version", options.timeout)};
}

Result<std::shared_ptr<PortalSession>> PortalSession::start(const PortalCastOptions& options) {
    std::shared_ptr<PortalSession> s(new PortalSession());
    s->bus_ = std::make_unique<Bus>();
    Bus& bus = *s->bus_;
    bus.timeout = options.timeout;
    std::string why;
    bus.conn.reset(gio::openBus(options.busAddress, why));
    if (!bus.conn) return Error("session bus: " + why);
    GDBusConnection* conn = bus.conn.get();

    // Asking a property starts the portal when the bus can activate it.
    uint32_t scVersion = propertyU32(conn, kScreenCast, "version", options.timeout);
    if (scVersion == 0) return Error("no screen-cast portal on the session bus");
    uint32_t rdVersion = propertyU32(conn, kRemoteDesktop, "version", options.timeout);
    uint32_t cursorModes = propertyU32(conn, kScreenCast, "AvailableCursorModes", options.timeout);
    const bool withInput = rdVersion > 0;
    const char* sessionIface = withInput ? kRemoteDesktop : kScreenCast;
    const bool persist =
        !options.tokenFile.empty() && (withInput ? rdVersion >= kRemoteDesktopPersistVersion
                                                 : scVersion >= kScreenCastPersistVersion);
    if (!options.tokenFile.empty() && !persist)
        log::printf(
            "wayland: the {} portal (version {}) cannot keep the permission: its dialog comes at "
            "every start",
            withInput ? "remote-desktop" : "screen-cast", withInput ? rdVersion : scVersion);
    std::string restoreToken = persist ? loadRestoreToken(options.tokenFile) : std::string();

    std::string sessionToken = newToken();
    auto created = bus.request(
        sessionIface, "CreateSession",
        [&](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "session_handle_token",
                                  g_variant_new_string(sessionToken.c_str()));
        },
        nullptr, options.timeout);
    if (!created) return created.error();
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle))
        return Error(fmt::format("{}.CreateSession: no session handle", sessionIface));
    bus.sessionHandle = handle;

    auto addPersist = [&](GVariantBuilder* b) {
        if (!persist) return;
        g_variant_builder_add(b, "{sv}", "persist_mode",
                              g_variant_new_uint32(kPersistUntilRevoked));
        if (!restoreToken.empty())
            g_variant_builder_add(b, "{sv}", "restore_token",
                                  g_variant_new_string(restoreToken.c_str()));
    };
    if (withInput) {
        auto selected = bus.request(
            kRemoteDesktop, "SelectDevices",
            [&](GVariantBuilder* b) {
                g_variant_builder_add(b, "{sv}", "types",
                                      g_variant_new_uint32(kDeviceKeyboard | kDevicePointer));
                addPersist(b);
            },
            nullptr, options.timeout);
        if (!selected) return selected.error();
    }
    auto sources = bus.request(
        kScreenCast, "SelectSources",
        [&](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
            g_variant_builder_add(b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
            if (cursorModes & kCursorEmbedded)
                g_variant_builder_add(b, "{sv}", "cursor_mode",
                                      g_variant_new_uint32(kCursorEmbedded));
            else if (cursorModes & kCursorMetadata)
                g_variant_builder_add(b, "{sv}", "cursor_mode",
                                      g_variant_new_uint32(kCursorMetadata));
            if (!withInput) addPersist(b);
        },
        nullptr, options.timeout);
    if (!sources) return sources.error();

    auto started = bus.request(
        sessionIface, "Start", [](GVariantBuilder*) {}, "", options.answerTimeout);
    if (!started) return started.error();
    auto deadline = std::chrono::steady_clock::now() + options.timeout;

    uint32_t devices = 0;
    g_variant_lookup(started->get(), "devices", "u", &devices);
    s->input_ = withInput && (devices & (kDeviceKeyboard | kDevicePointer)) != 0;
    VariantPtr streams(
        g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0)
        return Error(fmt::format("{}.Start: no stream", sessionIface));
    GVariantIter it;
    g_variant_iter_init(&it, streams.get());
    uint32_t node = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
        VariantPtr owned(props);
        int32_t x = 0, y = 0, w = 0, h = 0;
        g_variant_lookup(props, "position", "(ii)", &x, &y);
        g_variant_lookup(props, "size", "(ii)", &w, &h);
        const gchar* id = nullptr;
        Monitor m;
        if (g_variant_lookup(props, "id", "&s", &id)) m.connector = id;
        m.rect = Rect{x, y, int64_t(x) + w, int64_t(y) + h};
        m.node = node;
        s->monitors_.push_back(std::move(m));
    }

    if (persist) {
        const gchar* token = nullptr;
        if (g_variant_lookup(started->get(), "restore_token", "&s", &token) && *token) {
            if (Error e = storeRestoreToken(options.tokenFile, token))
                log::printf("warning: the screen-cast permission is not kept: {}",
                            text::logSafe(e.text()));
            else
                s->kept_ = true;
        }
    }

    if (Error e = s->openStreams([&] { return bus.openPipeWireRemote(); }, deadline,
                                 "portal screen cast"))
        return e;
    return s;
}

PortalSession::~PortalSession() {
    closeStreams();
    bus_.reset();
}

Error PortalSession::pointerMotionAbsolute(size_t monitor, double x, double y) {
    if (!input_) return Error("the portal session takes no input");
    if (monitor >= monitors_.size()) return Error("no such monitor");
    return bus_->input("NotifyPointerMotionAbsolute",
                       g_variant_new("(udd)", monitors_[monitor].node, x, y));
}

Error PortalSession::pointerButton(int evdevButton, bool pressed) {
    if (!input_) return Error("the portal session takes no input");
    return bus_->input("NotifyPointerButton",
                       g_variant_new("(iu)", evdevButton, uint32_t(pressed)));
}

Error PortalSession::pointerAxisDiscrete(uint32_t axis, int steps) {
    if (!input_) return Error("the portal session takes no input");
    return bus_->input("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

Error PortalSession::keyboardKeycode(uint32_t evdevCode, bool pressed) {
    if (!input_) return Error("the portal session takes no input");
    return bus_->input("NotifyKeyboardKeycode",
                       g_variant_new("(iu)", int32_t(evdevCode), uint32_t(pressed)));
}

Error PortalSession::keyboardKeysym(uint32_t keysym, bool pressed) {
    if (!input_) return Error("the portal session takes no input");
    return bus_->input("NotifyKeyboardKeysym",
                       g_variant_new("(iu)", int32_t(keysym), uint32_t(pressed)));
}

}  // namespace qr::capture
