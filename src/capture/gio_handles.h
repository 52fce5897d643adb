// Owners of GLib and GIO handles for the D-Bus code of this subsystem: a
// GError out-parameter, GObject and GVariant references, and a private main
// context pushed as the thread's default for the signals of one exchange;
// and the blocking method call they all make.
#pragma once

#include <fmt/core.h>
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

namespace qr::capture::gio {

// A GError out-parameter, freed with its holder.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ~ErrorSlot() {
        if (err_) g_error_free(err_);
    }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    GError** out() { return &err_; }
    // The message, without the D-Bus error name GDBus puts before a remote
    // error's.
    std::string text() const {
        if (!err_) return "unknown error";
        if (g_dbus_error_is_remote_error(err_)) {
            GError* copy = g_error_copy(err_);
            g_dbus_error_strip_remote_error(copy);
            std::string t = copy->message;
            g_error_free(copy);
            return t;
        }
        return err_->message;
    }

  private:
    GError* err_ = nullptr;
};

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct SourceDestroy {
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
struct Free {
    void operator()(gpointer p) const { g_free(p); }
};

// Pushes a fresh main context as the thread's default for the signal
// callbacks of one exchange, and pops it on every way out.
class PrivateContext {
  public:
    PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~PrivateContext() {
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;
    GMainContext* get() const { return ctx_; }

  private:
    GMainContext* ctx_;
};

// A private connection to the bus at `address` (empty: the session bus).
// Private so that closing it ends what the peer tied to it.
inline GDBusConnection* openBus(const std::string& address, std::string& whyNot) {
    ErrorSlot err;
    std::string addr = address;
    if (addr.empty()) {
        gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
        if (!a) {
            whyNot = err.text();
            return nullptr;
        }
        addr = a;
        g_free(a);
    }
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out());
    if (!conn) whyNot = err.text();
    return conn;
}

struct CallResult {
    VariantPtr value;
    std::string error;  // "" on success
};

// A method call that blocks for its reply; `replyType` null takes any.
// Consumes a floating `args`.
inline CallResult callSync(GDBusConnection* conn, const char* dest, const std::string& path,
                           const char* iface, const char* method, GVariant* args,
                           const char* replyType, std::chrono::milliseconds timeout) {
    ErrorSlot err;
    CallResult r;
    r.value.reset(g_dbus_connection_call_sync(conn, dest, path.c_str(), iface, method, args,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), nullptr,
                                              err.out()));
    if (!r.value) r.error = fmt::format("{}.{}: {}", iface, method, err.text());
    return r;
}

// Whether `name` has an owner on the bus.
inline bool hasOwner(GDBusConnection* conn, const char* name) {
    auto r = callSync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", name), "(b)", std::chrono::seconds(5));
    gboolean has = FALSE;
    if (r.value) g_variant_get(r.value.get(), "(b)", &has);
    return has;
}

// Closes and drops a private connection.
struct ConnectionClose {
    void operator()(GDBusConnection* c) const {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

}  // namespace qr::capture::gio
