/* The rule calls to the providers: CreateRule, ModifyRule and DeleteRules.
 *
 * They run on the module's threads, which hold cache_mutex across them
 * (so every other rule request waits for the provider's answer). Each is
 * one synchronous D-Bus call, bounded by the call timeout, on the connection
 * the library thread publishes here; conn_mutex guards only the pointer to
 * that connection and is taken after cache_mutex or alone. */
#include "library.h"

#include "log_limited.h"
#include "rule_provider_dbus.h"

#include <mutex>

namespace {

std::mutex conn_mutex;                  /* guards shared_conn */
GDBusConnection *shared_conn = nullptr; /* a reference, or null */

connection_ptr current_connection()
{
    std::lock_guard<std::mutex> g(conn_mutex);
    return connection_ptr(shared_conn ? G_DBUS_CONNECTION(g_object_ref(shared_conn)) : nullptr);
}

const char *app_name(const rule_provider *p)
{
    return p->app_name ? p->app_name : "?";
}

/* One synchronous call to a provider. Returns the reply, or null (logged)
 * when the call failed, timed out or got an answer of the wrong type. */
variant_ptr call_provider(const rule_provider *p, const char *method, GVariant *params, const char *reply_type)
{
    registry_note_change();
    GVariant *owned = g_variant_ref_sink(params);
    connection_ptr conn = current_connection();
    if (!conn) {
        g_warning("%s to rule provider %s refused: not connected to the bus", method, app_name(p));
        g_variant_unref(owned);
        return nullptr;
    }
    error_ptr err;
    GVariant *reply = g_dbus_connection_call_sync(
        conn.get(), p->bus_name, p->object_path, PROVIDER_INTERFACE, method, owned, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, analytics_call_timeout_ms.load(), nullptr, &err.e);
    g_variant_unref(owned);
    if (!reply) {
        g_warning("%s to rule provider %s failed: %s", method, app_name(p), err.message());
        // The provider may still have made the change (a late answer) or not
        // made it (a delete it could not store): ask it again for what it
        // holds, so the cache follows it.
        analytics_resync_owner_later(p->bus_name);
    }
    return variant_ptr(reply);
}

bool usable(const rule_provider *p, const char *method)
{
    if (!p || !p->bus_name || !p->object_path) {
        g_warning("%s refused: no rule provider", method);
        return false;
    }
    return true;
}

int send_rule(const char *method, rule_provider *provider, int token, const char *document)
{
    if (!usable(provider, method))
        return 0;
    std::string source = std::string("rule provider ") + app_name(provider);
    if (!document || !g_utf8_validate(document, -1, nullptr)) {
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s to %s refused: %s rule document",
                    method, source.c_str(), document ? "non-UTF-8" : "no");
        return 0;
    }
    variant_ptr reply = call_provider(provider, method, g_variant_new("(is)", token, document), "(bs)");
    if (!reply)
        return 0;
    gboolean accepted;
    const char *reason;
    g_variant_get(reply.get(), "(b&s)", &accepted, &reason);
    if (!accepted) {
        // The reason may quote the client's values: a line of bounded length.
        // (g_utf8_substring must not be asked past the end of the text.)
        bool cut = g_utf8_strlen(reason, -1) > 200;
        gchar *shown = cut ? g_utf8_substring(reason, 0, 200) : g_strdup(reason);
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s refused %s: %s%s", source.c_str(),
                    method, shown, cut ? "..." : "");
        g_free(shown);
    }
    return accepted ? 1 : 0;
}

} // namespace

void analytics_publish_connection(GDBusConnection *c)
{
    GDBusConnection *old;
    {
        std::lock_guard<std::mutex> g(conn_mutex);
        old = shared_conn;
        shared_conn = c ? G_DBUS_CONNECTION(g_object_ref(c)) : nullptr;
    }
    if (old)
        g_object_unref(old);
}

extern "C" {

int wsanalytics_dbus_create_rules(rule_provider *provider, int token, const char *document)
{
    return send_rule("CreateRule", provider, token, document);
}

int wsanalytics_dbus_modify_rules(rule_provider *provider, int token, const char *document)
{
    return send_rule("ModifyRule", provider, token, document);
}

int wsanalytics_dbus_delete_rules(rule_provider *provider, int token, char **names)
{
    if (!usable(provider, "DeleteRules"))
        return 0;
    if (!names || !names[0])
        return 1;
    for (char **n = names; *n; n++) {
        if (!g_utf8_validate(*n, -1, nullptr)) {
            g_warning("DeleteRules to rule provider %s refused: non-UTF-8 rule name", app_name(provider));
            return 0;
        }
    }
    /* An error answer means the provider kept the rules (it could not store
     * the change); no answer in time may mean either, which the resync that
     * call_provider schedules settles. */
    return call_provider(provider, "DeleteRules", g_variant_new("(i^as)", token, names), "()") ? 1 : 0;
}

} // extern "C"
