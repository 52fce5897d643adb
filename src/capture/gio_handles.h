// Owners of GLib and GIO handles for the D-Bus code of this subsystem: a
// GError out-parameter, GObject and GVariant references, and a private main
// context pushed as the thread's default for the signals of one exchange.
#pragma once

#include <gio/gio.h>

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
    std::string text() const { return err_ ? err_->message : "unknown error"; }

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

}  // namespace qr::capture::gio
