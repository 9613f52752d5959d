/* ListObjects: the objects the rule providers see now in a configuration,
 * asked for by the media module's snapshot (a module thread, without
 * cache_mutex). The providers to ask are copied out of provider_hash under
 * cache_mutex; the calls are made without it, each bounded by its own
 * timeout, so a snapshot never holds up the rule requests. The method is
 * optional: a provider that does not offer it (an unknown method, any
 * error) sees no objects. */
#include "library.h"

#include "cache_lock.h"
#include "rule_provider_dbus.h"

#include <set>
#include <string>
#include <utility>

namespace {

void collect_application(gpointer, gpointer value, gpointer user_data)
{
    auto *p = static_cast<const rule_provider *>(value);
    auto *apps = static_cast<std::set<std::pair<std::string, std::string>> *>(user_data);
    if (p->bus_name && p->object_path)
        apps->emplace(p->bus_name, p->object_path);
}

} // namespace

extern "C" GArray *analytics_objects_of_token(gint32 token, guint max, int timeout_ms)
{
    GArray *out = g_array_new(FALSE, FALSE, sizeof(analytics_object));
    std::set<std::pair<std::string, std::string>> apps;
    {
        cache_lock lock;
        if (provider_hash)
            g_hash_table_foreach(provider_hash, collect_application, &apps);
    }
    connection_ptr conn = analytics_current_connection();
    if (!conn)
        return out;
    for (const auto &app : apps) {
        if (out->len >= max)
            break;
        static_assert(contract_types_are(PROVIDER_LIST_OBJECTS_IN, "(i)") &&
                          contract_types_are(PROVIDER_LIST_OBJECTS_OUT, "(a(sdd))"),
                      "the arguments built and read here");
        gerror_holder err;
        GVariant *reply = g_dbus_connection_call_sync(
            conn.get(), app.first.c_str(), app.second.c_str(), PROVIDER_INTERFACE, PROVIDER_LIST_OBJECTS,
            g_variant_new("(i)", token), G_VARIANT_TYPE(PROVIDER_LIST_OBJECTS_OUT),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &err.e);
        if (!reply)
            continue; // not offered, or no answer in time: no objects from it
        gvariant_ptr owned(reply);
        GVariantIter *iter;
        g_variant_get(reply, "(a(sdd))", &iter);
        const char *id;
        analytics_object o;
        while (out->len < max && g_variant_iter_next(iter, "(&sdd)", &id, &o.x, &o.y))
            if (o.x >= -1 && o.x <= 1 && o.y >= -1 && o.y <= 1) // also false for NaN
                g_array_append_val(out, o);
        g_variant_iter_free(iter);
    }
    return out;
}
