// The rules of a video analytics configuration, asked of the rule providers
// on D-Bus (ListRules gives back exactly what the analytics service caches
// and GetRules lists).
#include "media_service.h"

#include "rule_key.h"
#include "rule_provider_dbus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>

namespace {

// Finds rules by listing the names on the bus, calling each rule provider in turn and keeping the
// rules that carry the wanted token. The calls block the serving thread. bus_lock guards the
// shared pointer while it is checked or replaced; the calls themselves run outside the lock on the
// caller's own reference, so a slow provider does not hold up other threads at the lock.
std::mutex bus_lock;
GDBusConnection *bus = nullptr;

// Unset, zero, negative or non-numeric values give 3000. The limit applies to each call, so two
// silent providers can take 6000 ms together.
int timeout_ms()
{
    const char *t = getenv("ANALYTICS_DBUS_TIMEOUT_MS");
    int v = t ? atoi(t) : 0;
    return v > 0 ? v : 3000;
}

// The bus connection, made on first use and kept (GDBus connections may be
// used from any thread).
GDBusConnection *connection()
{
    // A closed connection is dropped and replaced. One reference stays in bus and the caller gets
    // another, which it must release. After a failure bus stays null, so the next request tries
    // again.
    std::lock_guard<std::mutex> guard(bus_lock);
    if (bus && !g_dbus_connection_is_closed(bus))
        return static_cast<GDBusConnection *>(g_object_ref(bus));
    if (bus)
        g_object_unref(bus);
    bus = nullptr;
    GError *err = nullptr;
    const char *address = getenv("ANALYTICS_DBUS_ADDRESS");
    if (address && *address)
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    else
        bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        g_warning("media: no bus to ask the rule providers: %s", err ? err->message : "");
        g_clear_error(&err);
        return nullptr;
    }
    // GLib ends the process by default when a connection from g_bus_get_sync closes; the daemon
    // has to outlive a bus restart.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return static_cast<GDBusConnection *>(g_object_ref(bus));
}

GVariant *call(GDBusConnection *c, const char *dest, const char *path, const char *iface, const char *method,
               const GVariantType *reply, GError **err)
{
    return g_dbus_connection_call_sync(c, dest, path, iface, method, nullptr, reply, G_DBUS_CALL_FLAGS_NONE,
                                       timeout_ms(), nullptr, err);
}

} // namespace

bool trt_rules(const std::string &token, std::vector<trt_rule> *rules)
{
    rules->clear();
    gint32 wanted = 0;
    if (!rule_token_parse(token.c_str(), &wanted))
        return true; // a token that is not a 32-bit number holds no rules
    GDBusConnection *c = connection();
    if (!c)
        return false;
    GError *err = nullptr;
    GVariant *names = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", G_VARIANT_TYPE("(as)"), &err);
    if (!names) {
        g_warning("media: cannot list the bus names: %s", err->message);
        g_error_free(err);
        g_object_unref(c);
        return false;
    }
    GVariantIter *iter = nullptr;
    const char *name = nullptr;
    g_variant_get(names, "(as)", &iter);
    // The name is borrowed from names, which therefore must not be released before the loop ends.
    while (g_variant_iter_loop(iter, "&s", &name)) {
        if (!g_str_has_prefix(name, PROVIDER_BUS_NAME_PREFIX))
            continue;
        GVariant *list = call(c, name, PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE, "ListRules",
                              G_VARIANT_TYPE("(a(isss))"), &err);
        if (!list) {
            // A provider that fails is skipped and the result stays true with the others' rules.
            // The error must be cleared, as the next call needs err to be null.
            g_message("media: provider %s did not list its rules: %s", name, err->message);
            g_clear_error(&err);
            continue;
        }
        GVariantIter *rule_iter = nullptr;
        gint32 rule_token = 0;
        const char *rule_name = nullptr, *type = nullptr, *parameters = nullptr;
        g_variant_get(list, "(a(isss))", &rule_iter);
        // The texts point into list; push_back copies them into strings before list is released.
        while (g_variant_iter_loop(rule_iter, "(i&s&s&s)", &rule_token, &rule_name, &type, &parameters))
            if (rule_token == wanted)
                rules->push_back({rule_name, type, parameters});
        g_variant_iter_free(rule_iter);
        g_variant_unref(list);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    g_object_unref(c);
    return true;
}
