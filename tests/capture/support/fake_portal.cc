// A small stand-in for the desktop portal's Screenshot interface, for the
// Wayland capture tests. It owns org.freedesktop.portal.Desktop on the bus
// given, answers every Screenshot call with a request handle and then a
// Response signal whose uri names a fresh PNG of patternPixel() colours
// (alpha 128, so a reader that forgets to make frames opaque shows).
//
//   capture_fake_portal BUS_ADDRESS DIR WIDTH HEIGHT SEED [ok|cancel|silent]
//
// Prints "ready" once it owns the name, then one line per call:
// "request interactive=0|1 token=TOKEN". Ends at the end of its input.
#include <gio/gio.h>
#include <glib-unix.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/pattern.h"

namespace {

const char* kXml =
    "<node><interface name='org.freedesktop.portal.Screenshot'>"
    "<method name='Screenshot'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='a{sv}' name='options' direction='in'/><arg type='o' name='handle' "
    "direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

struct State {
    std::string dir, mode;
    int width = 0, height = 0;
    unsigned seed = 0;
    int count = 0;
    GMainLoop* loop = nullptr;
};

std::string writePng(State& s) {
    std::vector<uint8_t> px(size_t(s.width) * size_t(s.height) * 4);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            auto c = qr::testsupport::patternPixel(x, y, s.seed);
            uint8_t* p = px.data() + (size_t(y) * size_t(s.width) + size_t(x)) * 4;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 128;
        }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(s.width);
    img.height = png_uint_32(s.height);
    img.format = PNG_FORMAT_RGBA;
    std::string path =
        s.dir + "/Screenshot " + std::to_string(++s.count) + ".png";  // a blank, escaped in the uri
    if (!png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr)) return "";
    return path;
}

void onCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (std::string(method) != "Screenshot") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
        return;
    }
    const gchar* parent = nullptr;
    GVariant* opts = nullptr;
    g_variant_get(params, "(&s@a{sv})", &parent, &opts);
    const gchar* token = "t";
    gboolean interactive = TRUE;
    g_variant_lookup(opts, "handle_token", "&s", &token);
    if (!g_variant_lookup(opts, "interactive", "b", &interactive)) interactive = TRUE;
    std::string who = sender + 1;
    for (char& c : who)
        if (c == '.') c = '_';
    std::string path = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
    std::printf("request interactive=%d token=%s\n", interactive ? 1 : 0, token);
    std::fflush(stdout);
    g_variant_unref(opts);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    if (s->mode == "silent") return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    guint32 response = 1;
    if (s->mode == "ok") {
        std::string file = writePng(*s);
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
        g_free(uri);
        response = file.empty() ? 2 : 0;
    }
    // Sent after the method's reply on the same connection, so it comes second.
    g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", response, &results),
                                  nullptr);
}

GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) {
    return g_variant_new_uint32(1);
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
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s BUS_ADDRESS DIR WIDTH HEIGHT SEED [ok|cancel|silent]\n",
                     argv[0]);
        return 2;
    }
    State s;
    s.dir = argv[2];
    s.width = std::atoi(argv[3]);
    s.height = std::atoi(argv[4]);
    s.seed = unsigned(std::atoi(argv[5]));
    s.mode = argc > 6 ? argv[6] : "ok";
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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    GDBusInterfaceVTable vtable{onCall, onGet, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, &s, nullptr, nullptr);
    s.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &s);
    g_bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, onName, onNameLost, &s, nullptr);
    g_main_loop_run(s.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(conn);
    return 0;
}
