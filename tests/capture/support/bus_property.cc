#include "bus_property.h"

#include <gio/gio.h>

namespace qr::testing {

bool hasBusProperty(const std::string& bus, const std::string& dest, const std::string& path,
                    const std::string& iface, const std::string& prop) {
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
        g_error_free(err);
        return false;
    }
    GVariant* v = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", iface.c_str(), prop.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    bool exists = v != nullptr;
    if (v) g_variant_unref(v);
    if (err) g_error_free(err);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return exists;
}

}  // namespace qr::testing
