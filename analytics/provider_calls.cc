/* The rule calls to the providers: CreateRule, ModifyRule and DeleteRules.
 *
 * They run on the module's threads, which hold cache_mutex across them
 * (so every other rule request waits for the provider's answer). Each is
 * one synchronous D-Bus call, bounded by the call timeout, on the connection
 * the library thread publishes here; conn_mutex guards only the pointer to
 * that connection and is taken after cache_mutex or alone.
 *
 * Each call notes for the calling thread why it failed (wsd_note_failure),
 * when the answer says: the refusal's D-Bus error name (docs/provider-dbus.md),
 * no provider on the bus, no answer in time. The host's fault for the
 * module's fault code then says so. */
#include "library.h"

#include "log_limited.h"
#include "rule_provider_dbus.h"
#include "wsd.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex conn_mutex;                  /* guards shared_conn */
GDBusConnection *shared_conn = nullptr; /* a reference, or null */

const char *app_name(const rule_provider *p)
{
    return p->app_name ? p->app_name : "?";
}

/* The cause a provider's refusal names (its D-Bus error), or NONE for an
 * error that is no refusal of the contract. */
wsd_failure_cause refusal_cause(const char *error_name)
{
    if (!error_name)
        return WSD_FAILURE_NONE;
    if (!strcmp(error_name, PROVIDER_ERROR_INVALID_RULE))
        return WSD_FAILURE_INVALID;
    if (!strcmp(error_name, PROVIDER_ERROR_OVER_BOUND))
        return WSD_FAILURE_OVER_BOUND;
    if (!strcmp(error_name, PROVIDER_ERROR_FULL))
        return WSD_FAILURE_FULL;
    if (!strcmp(error_name, PROVIDER_ERROR_STORAGE_FAILED))
        return WSD_FAILURE_NOT_STORED;
    return WSD_FAILURE_NONE;
}

/* A text of at most 200 characters for a log line (a reason may quote the
 * client's values). g_utf8_substring must not be asked past the end. */
std::string shown(const char *text)
{
    if (g_utf8_strlen(text, -1) <= 200)
        return text;
    return std::string(gchar_ptr(g_utf8_substring(text, 0, 200)).get()) + "...";
}

/* Notes why a call that got no reply failed, when the error says: the
 * provider gone from the bus, or no answer in time. */
void note_call_failure(const rule_provider *p, const GError *e)
{
    std::string reason;
    wsd_failure_cause cause = WSD_FAILURE_NONE;
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
        cause = WSD_FAILURE_NOT_ANSWERING;
        reason = std::string("The rule provider ") + app_name(p) + " did not answer within " +
                 std::to_string(analytics_call_timeout_ms.load()) + " ms";
    } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
               g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        cause = WSD_FAILURE_NOT_RUNNING;
        reason = std::string("The rule provider ") + app_name(p) + " is not running";
    }
    wsd_note_failure(cause, reason.empty() ? nullptr : reason.c_str());
}

/* One synchronous call to a provider. Returns the reply, or null when the
 * call failed, timed out or got an answer of the wrong type; the failure is
 * noted for the thread and logged. A refusal of the contract (its D-Bus
 * error, a change the provider did not make) is logged with a rate limit
 * as coming from that provider; any other failure is a warning, and the
 * provider is asked again for its rules. */
gvariant_ptr call_provider(const rule_provider *p, const char *method, GVariant *params, const char *reply_type)
{
    registry_note_change();
    wsd_note_failure(WSD_FAILURE_NONE, nullptr);
    gvariant_ptr owned(g_variant_ref_sink(params));
    connection_ptr conn = analytics_current_connection();
    if (!conn) {
        g_warning("%s to rule provider %s refused: not connected to the bus", method, app_name(p));
        wsd_note_failure(WSD_FAILURE_NOT_RUNNING, "No rule provider can be reached: not connected to the bus");
        return nullptr;
    }
    gerror_holder err;
    gvariant_ptr reply(g_dbus_connection_call_sync(conn.get(), p->bus_name, p->object_path, PROVIDER_INTERFACE,
                                                   method, owned.get(), G_VARIANT_TYPE(reply_type),
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   analytics_call_timeout_ms.load(), nullptr, &err.e));
    if (reply)
        return reply;
    wsd_failure_cause cause = refusal_cause(gchar_ptr(g_dbus_error_get_remote_error(err.e)).get());
    if (cause != WSD_FAILURE_NONE) {
        g_dbus_error_strip_remote_error(err.e);
        std::string source = std::string("rule provider ") + app_name(p);
        // The device's failure names the provider; a refusal of the client's
        // rule is its own reason.
        std::string reason = err.e->message;
        if (cause == WSD_FAILURE_NOT_STORED)
            reason = "Rule provider " + std::string(app_name(p)) + ": " + reason;
        wsd_note_failure(cause, reason.c_str());
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s refused %s: %s", source.c_str(),
                    method, shown(err.e->message).c_str());
        return nullptr;
    }
    note_call_failure(p, err.e);
    g_warning("%s to rule provider %s failed: %s", method, app_name(p), err.message());
    // The provider may still have made the change (a late answer) or not
    // made it: ask it again for what it holds, so the cache follows it.
    analytics_resync_owner_later(p->bus_name);
    return nullptr;
}

bool usable(const rule_provider *p, const char *method)
{
    if (!p || !p->bus_name || !p->object_path) {
        g_warning("%s refused: no rule provider", method);
        wsd_note_failure(WSD_FAILURE_NONE, nullptr);
        return false;
    }
    return true;
}

int send_rule(const char *method, const char *reply_type, rule_provider *provider, int token,
              const char *document)
{
    if (!usable(provider, method))
        return 0;
    std::string source = std::string("rule provider ") + app_name(provider);
    if (!document || !g_utf8_validate(document, -1, nullptr)) {
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s to %s refused: %s rule document",
                    method, source.c_str(), document ? "non-UTF-8" : "no");
        wsd_note_failure(WSD_FAILURE_NONE, nullptr);
        return 0;
    }
    static_assert(contract_types_are(PROVIDER_CREATE_RULE_IN, "(is)") &&
                      contract_types_are(PROVIDER_MODIFY_RULE_IN, "(is)"),
                  "the arguments below follow the contract");
    gvariant_ptr reply = call_provider(provider, method, g_variant_new("(is)", token, document), reply_type);
    if (!reply)
        return 0;
    gboolean accepted;
    const char *reason;
    static_assert(contract_types_are(PROVIDER_CREATE_RULE_OUT, "(bs)") &&
                      contract_types_are(PROVIDER_MODIFY_RULE_OUT, "(bs)"),
                  "the answer is read as the contract has it");
    g_variant_get(reply.get(), "(b&s)", &accepted, &reason);
    if (!accepted) {
        // The answer of a provider that does not name the cause: the rule
        // is not valid (its reason says why).
        wsd_note_failure(WSD_FAILURE_INVALID, reason);
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s refused %s: %s", source.c_str(),
                    method, shown(reason).c_str());
    }
    return accepted ? 1 : 0;
}

} // namespace

connection_ptr analytics_current_connection(void)
{
    std::lock_guard<std::mutex> g(conn_mutex);
    return connection_ptr(shared_conn ? G_DBUS_CONNECTION(g_object_ref(shared_conn)) : nullptr);
}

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
    return send_rule(PROVIDER_CREATE_RULE, PROVIDER_CREATE_RULE_OUT, provider, token, document);
}

int wsanalytics_dbus_modify_rules(rule_provider *provider, int token, const char *document)
{
    return send_rule(PROVIDER_MODIFY_RULE, PROVIDER_MODIFY_RULE_OUT, provider, token, document);
}

int wsanalytics_dbus_delete_rules(rule_provider *provider, int token, char **names)
{
    if (!usable(provider, PROVIDER_DELETE_RULES))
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
    static_assert(contract_types_are(PROVIDER_DELETE_RULES_IN, "(ias)"),
                  "the arguments below follow the contract");
    return call_provider(provider, PROVIDER_DELETE_RULES, g_variant_new("(i^as)", token, names),
                         PROVIDER_DELETE_RULES_OUT)
               ? 1
               : 0;
}

} // extern "C"
