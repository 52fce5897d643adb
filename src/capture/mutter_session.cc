#include "capture/mutter_session.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "capture/gio_handles.h"
#include "capture/pipewire_stream.h"

namespace qr::capture {

namespace {

using gio::callSync, gio::hasOwner, gio::VariantPtr;

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// Cursor drawn into the frames: the viewer sees where the pointer is.
constexpr uint32_t kCursorEmbedded = 1;

// The connectors of the monitors in use, the primary's first.
Result<std::vector<std::string>> monitorConnectors(GDBusConnection* conn,
                                                   std::chrono::milliseconds timeout) {
    auto r = callSync(conn, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName,
                      "GetCurrentState", nullptr, nullptr, timeout);
    if (!r.value) return Error(r.error);
    // (serial, monitors, logical monitors, properties); a logical monitor is
    // (x, y, scale, transform, primary, [(connector, vendor, product, serial)], props).
    VariantPtr logical(g_variant_get_child_value(r.value.get(), 2));
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, logical.get());
    while (GVariant* lm = g_variant_iter_next_value(&it)) {
        VariantPtr owned(lm);
        gboolean primary = FALSE;
        g_variant_get_child(lm, 4, "b", &primary);
        VariantPtr monitors(g_variant_get_child_value(lm, 5));
        if (g_variant_n_children(monitors.get()) == 0) continue;
        VariantPtr monitor(g_variant_get_child_value(monitors.get(), 0));
        const gchar* connector = nullptr;
        g_variant_get_child(monitor.get(), 0, "&s", &connector);
        if (primary)
            out.insert(out.begin(), connector);
        else
            out.emplace_back(connector);
    }
    if (out.empty()) return Error("mutter lists no monitor in use");
    return out;
}

// The node ids of PipeWireStreamAdded signals, one per stream path.
struct NodeWait {
    std::vector<std::string> paths;
    std::vector<uint32_t> nodes;
    std::vector<bool> got;
    size_t remaining = 0;
    bool timedOut = false;
};

void onStreamAdded(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                   GVariant* params, gpointer data) {
    auto* wait = static_cast<NodeWait*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
    for (size_t i = 0; i < wait->paths.size(); ++i) {
        if (wait->paths[i] != path || wait->got[i]) continue;
        g_variant_get(params, "(u)", &wait->nodes[i]);
        wait->got[i] = true;
        --wait->remaining;
    }
}

gboolean onNodeTimeout(gpointer data) {
    static_cast<NodeWait*>(data)->timedOut = true;
    return G_SOURCE_REMOVE;
}

// The logical rectangle of a stream, from its Parameters property.
Rect streamRect(GDBusConnection* conn, const std::string& path, std::chrono::milliseconds timeout) {
    auto r = callSync(conn, kScreenCastName, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kScreenCastStream, "Parameters"), "(v)", timeout);
    Rect rect;
    if (!r.value) return rect;
    GVariant* inner = nullptr;
    g_variant_get(r.value.get(), "(v)", &inner);
    VariantPtr params(inner);
    int32_t x = 0, y = 0, w = 0, h = 0;
    g_variant_lookup(params.get(), "position", "(ii)", &x, &y);
    g_variant_lookup(params.get(), "size", "(ii)", &w, &h);
    return Rect{x, y, int64_t(x) + w, int64_t(y) + h};
}

}  // namespace

struct MutterSession::Bus {
    GDBusConnection* conn = nullptr;
    std::string sessionPath;  // the remote-desktop session, "" before it exists
    std::chrono::milliseconds timeout{10'000};

    ~Bus() {
        if (!conn) return;
        if (!sessionPath.empty())
            callSync(conn, kRemoteDesktopName, sessionPath, kRemoteDesktopSession, "Stop", nullptr,
                     nullptr, std::chrono::seconds(2));
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }

    Error call(const char* method, GVariant* args) const {
        auto r = callSync(conn, kRemoteDesktopName, sessionPath, kRemoteDesktopSession, method,
                          args, nullptr, timeout);
        return r.value ? Error() : Error(r.error);
    }
};

bool mutterRemoteDesktopAvailable(const MutterOptions& options) {
    std::string why;
    GDBusConnection* conn = gio::openBus(options.busAddress, why);
    if (!conn) return false;
    bool ok = hasOwner(conn, kRemoteDesktopName) && hasOwner(conn, kScreenCastName);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return ok;
}

Result<std::shared_ptr<MutterSession>> MutterSession::start(const MutterOptions& options) {
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::shared_ptr<MutterSession> s(new MutterSession());
    s->bus_ = std::make_unique<Bus>();
    Bus& bus = *s->bus_;
    bus.timeout = options.timeout;
    std::string why;
    bus.conn = gio::openBus(options.busAddress, why);
    if (!bus.conn) return Error("session bus: " + why);

    auto connectors = monitorConnectors(bus.conn, options.timeout);
    if (!connectors) return Error::wrap("mutter display config", connectors.error());

    auto rd = callSync(bus.conn, kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName,
                       "CreateSession", nullptr, "(o)", options.timeout);
    if (!rd.value) return Error(rd.error);
    const gchar* rdPath = nullptr;
    g_variant_get(rd.value.get(), "(&o)", &rdPath);
    bus.sessionPath = rdPath;

    auto idReply = callSync(
        bus.conn, kRemoteDesktopName, bus.sessionPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRemoteDesktopSession, "SessionId"), "(v)", options.timeout);
    if (!idReply.value) return Error(idReply.error);
    GVariant* idInner = nullptr;
    g_variant_get(idReply.value.get(), "(v)", &idInner);
    VariantPtr id(idInner);

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(id.get(), nullptr)));
    auto sc = callSync(bus.conn, kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                       g_variant_new("(a{sv})", &props), "(o)", options.timeout);
    if (!sc.value) return Error(sc.error);
    const gchar* scPath = nullptr;
    g_variant_get(sc.value.get(), "(&o)", &scPath);

    NodeWait wait;
    for (const std::string& connector : *connectors) {
        GVariantBuilder rec;
        g_variant_builder_init(&rec, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorEmbedded));
        auto st =
            callSync(bus.conn, kScreenCastName, scPath, kScreenCastSession, "RecordMonitor",
                     g_variant_new("(sa{sv})", connector.c_str(), &rec), "(o)", options.timeout);
        if (!st.value) return Error(st.error);
        const gchar* stPath = nullptr;
        g_variant_get(st.value.get(), "(&o)", &stPath);
        s->monitors_.push_back(Monitor{connector, {}, stPath, 0});
        wait.paths.emplace_back(stPath);
    }
    wait.nodes.assign(wait.paths.size(), 0);
    wait.got.assign(wait.paths.size(), false);
    wait.remaining = wait.paths.size();

    {
        // Subscribed before Start, so that no stream's node is missed.
        gio::PrivateContext ctx;
        std::vector<guint> subs;
        for (const std::string& path : wait.paths)
            subs.push_back(g_dbus_connection_signal_subscribe(
                bus.conn, kScreenCastName, kScreenCastStream, "PipeWireStreamAdded", path.c_str(),
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onStreamAdded, &wait, nullptr));
        auto started = callSync(bus.conn, kRemoteDesktopName, bus.sessionPath,
                                kRemoteDesktopSession, "Start", nullptr, nullptr, options.timeout);
        Error startErr = started.value ? Error() : Error(started.error);
        if (!startErr) {
            std::unique_ptr<GSource, gio::SourceDestroy> timer(
                g_timeout_source_new(guint(options.timeout.count())));
            g_source_set_callback(timer.get(), onNodeTimeout, &wait, nullptr);
            g_source_attach(timer.get(), ctx.get());
            while (wait.remaining > 0 && !wait.timedOut) g_main_context_iteration(ctx.get(), TRUE);
        }
        for (guint sub : subs) g_dbus_connection_signal_unsubscribe(bus.conn, sub);
        if (startErr) return startErr;
        if (wait.remaining > 0) return Error("mutter screen cast: no PipeWire stream in time");
    }

    for (size_t i = 0; i < s->monitors_.size(); ++i) {
        Monitor& m = s->monitors_[i];
        m.node = wait.nodes[i];
        m.rect = streamRect(bus.conn, m.streamPath, options.timeout);
    }
    std::string socket =
        options.pipewireSocket.empty() ? defaultPipeWireSocket() : options.pipewireSocket;
    if (Error e =
            s->openStreams([&] { return connectPipeWire(socket); }, deadline, "mutter screen cast"))
        return e;
    return s;
}

MutterSession::~MutterSession() {
    closeStreams();
    bus_.reset();
}

Error MutterSession::pointerMotionAbsolute(size_t monitor, double x, double y) {
    if (monitor >= monitors_.size()) return Error("no such monitor");
    return bus_->call("NotifyPointerMotionAbsolute",
                      g_variant_new("(sdd)", monitors_[monitor].streamPath.c_str(), x, y));
}

Error MutterSession::pointerButton(int evdevButton, bool pressed) {
    return bus_->call("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(pressed)));
}

Error MutterSession::pointerAxisDiscrete(uint32_t axis, int steps) {
    return bus_->call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

Error MutterSession::keyboardKeycode(uint32_t evdevCode, bool pressed) {
    return bus_->call("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevCode, gboolean(pressed)));
}

Error MutterSession::keyboardKeysym(uint32_t keysym, bool pressed) {
    return bus_->call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(pressed)));
}

}  // namespace qr::capture
