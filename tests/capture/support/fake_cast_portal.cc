// A stand-in for the desktop portal's ScreenCast and RemoteDesktop
// interfaces, for the failure cases of the screen-cast grabber that the
// real portal cannot be made to show. It owns org.freedesktop.portal.Desktop
// on the bus given and answers every request at once, with no dialog.
//
//   capture_fake_cast_portal BUS_ADDRESS RD_VERSION START_RESPONSE PIPEWIRE
//
// RD_VERSION 0 leaves RemoteDesktop out; ScreenCast is version 4.
// START_RESPONSE is the code of Start's Response (0 granted, 1 refused, 2
// ended). A granted Start gives one stream (node 42, 1280x800 at 0,0),
// keyboard and pointer, and, when persist_mode was asked, the restore token
// "fake-token-N" (N counting the grants). PIPEWIRE says what
// OpenPipeWireRemote hands out: "gone" a socket whose other end is already
// closed, "error" a D-Bus error.
//
// Session objects are not served: Close on one fails, which a client
// ignores. Prints "ready" once it owns the name, then one line per call:
// "call <Interface>.<Method> persist_mode=N restore_token=T" (0 and "-"
// when absent). Ends at the end of its input.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* kScreenCastXml =
    "<node><interface name='org.freedesktop.portal.ScreenCast'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' "
    "direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' "
    "direction='in'/><arg type='h' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "<property name='AvailableSourceTypes' type='u' access='read'/>"
    "<property name='AvailableCursorModes' type='u' access='read'/>"
    "</interface></node>";

const char* kRemoteDesktopXml =
    "<node><interface name='org.freedesktop.portal.RemoteDesktop'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' "
    "direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "<property name='AvailableDeviceTypes' type='u' access='read'/>"
    "</interface></node>";

struct State {
    unsigned rdVersion = 0;
    unsigned startResponse = 0;
    std::string pipewire;
    bool persistAsked = false;
    int grants = 0;
    GMainLoop* loop = nullptr;
};

std::string senderPath(const gchar* sender) {
    std::string who = sender + 1;
    for (char& c : who)
        if (c == '.') c = '_';
    return who;
}

void respond(GDBusConnection* conn, const gchar* sender, const std::string& path, guint32 code,
             GVariantBuilder* results) {
    // Sent after the method's reply on the same connection, so it comes second.
    g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", code, results), nullptr);
}

void openPipeWireRemote(State& s, GDBusMethodInvocation* inv) {
    if (s.pipewire == "error") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                   "PipeWire is not running");
        return;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                   "socketpair");
        return;
    }
    close(fds[1]);
    GUnixFDList* list = g_unix_fd_list_new_from_array(fds, 1);  // takes fds[0]
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
}

void onCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar* iface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string m = method;
    if (m == "OpenPipeWireRemote") {
        std::printf("call %s.%s persist_mode=0 restore_token=-\n", iface, method);
        std::fflush(stdout);
        openPipeWireRemote(*s, inv);
        return;
    }
    // Every other method has its options last.
    GVariant* opts = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const gchar* token = "t";
    const gchar* restore = "-";
    guint32 persist = 0;
    g_variant_lookup(opts, "handle_token", "&s", &token);
    g_variant_lookup(opts, "restore_token", "&s", &restore);
    if (g_variant_lookup(opts, "persist_mode", "u", &persist) && persist) s->persistAsked = true;
    std::printf("call %s.%s persist_mode=%u restore_token=%s\n", iface, method, persist, restore);
    std::fflush(stdout);
    std::string who = senderPath(sender);
    std::string path = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    guint32 code = 0;
    if (m == "CreateSession") {
        const gchar* sessionToken = "s";
        g_variant_lookup(opts, "session_handle_token", "&s", &sessionToken);
        std::string session =
            std::string("/org/freedesktop/portal/desktop/session/") + who + "/" + sessionToken;
        g_variant_builder_add(&results, "{sv}", "session_handle",
                              g_variant_new_string(session.c_str()));
        s->persistAsked = false;
    } else if (m == "Start") {
        code = s->startResponse;
        if (code == 0) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
            g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 1280, 800));
            g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            g_variant_builder_add(&streams, "(ua{sv})", 42u, &props);
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            if (std::string(iface) == "org.freedesktop.portal.RemoteDesktop")
                g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
            ++s->grants;
            if (s->persistAsked) {
                std::string t = "fake-token-" + std::to_string(s->grants);
                g_variant_builder_add(&results, "{sv}", "restore_token",
                                      g_variant_new_string(t.c_str()));
            }
        }
    }
    g_variant_unref(opts);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    respond(conn, sender, path, code, &results);
}

GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                const gchar* property, GError**, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string p = property;
    if (p == "version")
        return g_variant_new_uint32(
            std::string(iface) == "org.freedesktop.portal.ScreenCast" ? 4 : s->rdVersion);
    if (p == "AvailableCursorModes") return g_variant_new_uint32(1 | 2 | 4);
    return g_variant_new_uint32(std::string(p) == "AvailableSourceTypes" ? 1 : 3);
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
    char buf[256];
    if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<State*>(data)->loop);
    return G_SOURCE_REMOVE;
}

void onName(GDBusConnection*, const gchar*, gpointer) {
    std::puts("ready");
    std::fflush(stdout);
}

void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
    std::puts("error name lost");
    std::fflush(stdout);
    g_main_loop_quit(static_cast<State*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s BUS_ADDRESS RD_VERSION START_RESPONSE gone|error\n",
                     argv[0]);
        return 2;
    }
    State s;
    s.rdVersion = unsigned(std::atoi(argv[2]));
    s.startResponse = unsigned(std::atoi(argv[3]));
    s.pipewire = argv[4];
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        argv[1],
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
        std::printf("error %s\n", err->message);
        return 1;
    }
    GDBusNodeInfo* sc = g_dbus_node_info_new_for_xml(kScreenCastXml, nullptr);
    GDBusNodeInfo* rd = g_dbus_node_info_new_for_xml(kRemoteDesktopXml, nullptr);
    GDBusInterfaceVTable vtable{onCall, onGet, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", sc->interfaces[0],
                                      &vtable, &s, nullptr, nullptr);
    if (s.rdVersion > 0)
        g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                          rd->interfaces[0], &vtable, &s, nullptr, nullptr);
    s.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &s);
    g_bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, onName, onNameLost, &s, nullptr);
    g_main_loop_run(s.loop);
    g_dbus_node_info_unref(sc);
    g_dbus_node_info_unref(rd);
    g_object_unref(conn);
    return 0;
}
