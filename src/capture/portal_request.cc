#include "capture/portal_request.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace qr::capture {

namespace {

using gio::VariantPtr;

constexpr const char* kRequest = "org.freedesktop.portal.Request";

// One subscription to the Response of a request, dropped when it goes away.
class Subscription {
  public:
    Subscription(GDBusConnection* conn, const std::string& path, GDBusSignalCallback cb,
                 gpointer data)
        : conn_(conn),
          id_(g_dbus_connection_signal_subscribe(conn, kPortalBusName, kRequest, "Response",
                                                 path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 cb, data, nullptr)) {}
    ~Subscription() { g_dbus_connection_signal_unsubscribe(conn_, id_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    GDBusConnection* conn_;
    guint id_;
};

struct Wait {
    bool done = false;
    bool timedOut = false;
    PortalAnswer answer;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    if (wait->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &wait->answer.code, &results);
    wait->answer.results.reset(results);
    wait->done = true;
}

gboolean onTimeout(gpointer data) {
    static_cast<Wait*>(data)->timedOut = true;
    return G_SOURCE_REMOVE;
}

// The request object path the portal will use for our token.
std::string requestPath(GDBusConnection* conn, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(conn);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
}

}  // namespace

Result<PortalAnswer> portalRequest(GDBusConnection* conn, const char* iface, const char* method,
                                   const std::function<GVariant*(const char* token)>& args,
                                   std::chrono::milliseconds callTimeout,
                                   std::chrono::milliseconds answerTimeout) {
    static std::atomic<unsigned> counter{0};
    std::string token = fmt::format("qr{}_{}", getpid(), counter.fetch_add(1));
    gio::PrivateContext ctx;
    Wait wait;
    // Subscribed before the call, so a quick answer is not missed.
    std::string path = requestPath(conn, token);
    auto sub = std::make_unique<Subscription>(conn, path, onResponse, &wait);
    gio::ErrorSlot err;
    VariantPtr reply(g_dbus_connection_call_sync(conn, kPortalBusName, kPortalObjectPath, iface,
                                                 method, args(token.c_str()), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, int(callTimeout.count()),
                                                 nullptr, err.out()));
    if (!reply) return Error(err.text());
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    if (path != handle) {
        // An older portal that ignores handle_token: follow its own path.
        sub.reset();
        path = handle;
        sub = std::make_unique<Subscription>(conn, path, onResponse, &wait);
    }
    std::unique_ptr<GSource, gio::SourceDestroy> timer(
        g_timeout_source_new(guint(answerTimeout.count())));
    g_source_set_callback(timer.get(), onTimeout, &wait, nullptr);
    g_source_attach(timer.get(), ctx.get());
    while (!wait.done && !wait.timedOut) g_main_context_iteration(ctx.get(), TRUE);
    if (!wait.done) {
        // Takes the dialog down, if one is up.
        gio::callSync(conn, kPortalBusName, path, kRequest, "Close", nullptr, nullptr,
                      std::chrono::seconds(2));
        return Error(fmt::format("no answer within {} ms", answerTimeout.count()));
    }
    return std::move(wait.answer);
}

}  // namespace qr::capture
