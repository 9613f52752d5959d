/* The analytics library: provider registry (provider_hash), rule cache
 * (rule_hash) and the D-Bus client that reaches the rule provider
 * applications (protocol: docs/provider-dbus.md).
 *
 * Threads:
 * - The module calls the lookup and cache functions and the three rule calls
 *   with cache_mutex held. None of them takes cache_mutex. The rule calls are
 *   synchronous D-Bus calls on the library's connection.
 * - The library thread runs its own GMainContext: it connects (and
 *   reconnects) to the bus, follows the providers and resyncs the cache. It
 *   only ever uses asynchronous D-Bus calls and takes cache_mutex briefly to
 *   change the tables, never while waiting on D-Bus.
 * - conn_mutex guards the pointer to the current connection only; it is
 *   taken after cache_mutex or alone, never the other way round. */
#include "analytics.h"
#include "analytics_internal.h"
#include "cache_lock.h"
#include "glib_ptr.h"
#include "log_limited.h"
#include "record_helpers.h"
#include "rule_index.h"
#include "rule_key.h"
#include "xml_check.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

GHashTable *provider_hash = nullptr;
GHashTable *rule_hash = nullptr;

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kProviderNamespace[] = "org.wsd.Analytics.Provider";
constexpr int kDefaultTimeoutMs = 3000;
constexpr guint kReconnectSeconds = 1;
constexpr guint kResyncRetryMs = 200;

struct ErrorPtr {
    GError *e = nullptr;
    ~ErrorPtr() { g_clear_error(&e); }
    const char *message() const { return e ? e->message : "unknown error"; }
};

struct VariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

/* ---- state shared with module threads ---------------------------------- */

std::mutex conn_mutex;                    /* guards shared_conn */
GDBusConnection *shared_conn = nullptr;   /* a reference, or null */
std::atomic<int> call_timeout_ms{kDefaultTimeoutMs};
/* Bumped by every rule call; read under cache_mutex by the resync so that a
 * rule list that may predate a change is not applied. */
std::atomic<unsigned> change_count{0};

/* Every provider record ever made, by rule type, and the texts that a record
 * no longer uses. Neither is freed before analytics_shutdown_dbus: the module
 * may hold a record. Both under cache_mutex. Never destroyed: the library
 * thread may still be registering types while the process exits. */
std::map<std::string, rule_provider *> &all_records = *new std::map<std::string, rule_provider *>;
std::vector<char *> &retired_texts = *new std::vector<char *>;

/* ---- state of the library thread (touched by that thread only) ----------- */

struct Provider {
    std::string owner;               /* unique name */
    std::vector<std::string> types;  /* the rule types registered for it */
    unsigned serial = 0;             /* tells replies of an old incarnation apart */
};

struct Library {
    GThread *thread = nullptr;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::string address;             /* empty: the system bus */
    GDBusConnection *conn = nullptr;
    GCancellable *cancel = nullptr;  /* cancels what belongs to conn */
    guint owner_sub = 0;
    guint event_sub = 0;             /* the providers' RuleEvent signal */
    gulong closed_handler = 0;
    GSource *retry = nullptr;
    bool connecting = false;
    bool stopping = false;
    bool logged_unreachable = false;
    unsigned next_serial = 1;
    std::map<std::string, Provider> providers;  /* by well-known name */
};

std::mutex life_mutex;             /* serializes init and shutdown */
Library *lib = nullptr;
std::atomic<int> inflight{0};      /* outstanding asynchronous requests */
std::atomic<bool> connected{false};

/* What an asynchronous reply needs to find its provider again. */
struct ReplyTag {
    std::string name;
    unsigned serial;
};

void publish_connection(GDBusConnection *c)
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

ConnPtr current_connection()
{
    std::lock_guard<std::mutex> g(conn_mutex);
    return ConnPtr(shared_conn ? G_DBUS_CONNECTION(g_object_ref(shared_conn)) : nullptr);
}

int read_timeout_setting()
{
    const char *s = g_getenv("ANALYTICS_DBUS_TIMEOUT_MS");
    if (!s || !*s)
        return kDefaultTimeoutMs;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end || v <= 0 || v > G_MAXINT) {
        g_warning("ignoring ANALYTICS_DBUS_TIMEOUT_MS=%s, using %d ms", s, kDefaultTimeoutMs);
        return kDefaultTimeoutMs;
    }
    return static_cast<int>(v);
}

/* ---- registry (cache_mutex held) ------------------------------------------ */

/* Replaces *field by a copy of value unless it already holds that text; the
 * old text is kept, a module thread may still read it. */
void set_text(char **field, const char *value)
{
    if (*field && value && strcmp(*field, value) == 0)
        return;
    if (*field)
        retired_texts.push_back(*field);
    *field = value ? g_strdup(value) : nullptr;
}

/* Takes the provider's rule types out of provider_hash; the records stay. */
void unregister_types(const std::string &name, Provider &p)
{
    cache_lock lock;
    for (const std::string &type : p.types) {
        auto *rec = static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, type.c_str()));
        if (rec && rec->bus_name && p.owner == rec->bus_name)
            g_hash_table_remove(provider_hash, type.c_str());
    }
    if (!p.types.empty())
        g_message("rule provider %s (%s) left, %zu rule type(s) withdrawn", name.c_str(),
                  p.owner.c_str(), p.types.size());
    p.types.clear();
}

/* ---- the library thread --------------------------------------------------- */

void schedule_connect(guint seconds);
void start_resync(const std::string &name);

void provider_gone(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end())
        return;
    unregister_types(name, it->second);
    lib->providers.erase(it);
}

bool served_by(const Provider &p, const char *type)
{
    for (const std::string &t : p.types)
        if (t == type)
            return true;
    return false;
}

/* Applies a provider's rule list to the cache: the provider is the authority
 * for the rule types registered for it. */
void apply_rule_list(const std::string &name, const Provider &p, GVariant *list)
{
    GVariantIter iter;
    gint32 token;
    const char *rname, *type, *params;
    std::set<std::string> listed;
    size_t added = 0, dropped = 0;

    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "(i&s&s&s)", &token, &rname, &type, &params)) {
        if (!*rname || !served_by(p, type))
            continue;
        auto *rec = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
        if (!rec)
            continue;
        rec->token = token;
        rec->name = strdup(rname);
        rec->type = strdup(type);
        rec->parameters = g_strdup(params);
        if (!rec->name || !rec->type) {
            free_ruleconfig(rec);
            continue;
        }
        char *key = rule_cache_key(rname, token);
        listed.insert(key);
        rule_cache_put(rule_hash, key, rec);
        added++;
    }

    GHashTableIter hi;
    gpointer k, v;
    g_hash_table_iter_init(&hi, rule_hash);
    while (g_hash_table_iter_next(&hi, &k, &v)) {
        auto *rec = static_cast<ruleconfig *>(v);
        if (rec->type && served_by(p, rec->type) && !listed.count(static_cast<char *>(k))) {
            g_hash_table_iter_remove(&hi);
            dropped++;
        }
    }
    g_message("rule provider %s holds %zu rule(s); %zu cached rule(s) dropped", name.c_str(),
              added, dropped);
}

struct ResyncTag {
    ReplyTag tag;
    unsigned changes;  /* change_count when the list was asked for */
};

void query_types(const std::string &name);

struct RetryTag {
    ReplyTag tag;
    void (*again)(const std::string &name);
};

gboolean on_provider_retry(gpointer data)
{
    auto *rt = static_cast<RetryTag *>(data);
    if (lib->stopping)
        return G_SOURCE_REMOVE;
    auto it = lib->providers.find(rt->tag.name);
    if (it != lib->providers.end() && it->second.serial == rt->tag.serial)
        rt->again(rt->tag.name);
    return G_SOURCE_REMOVE;
}

/* Asks the same provider incarnation again after ms. */
void retry_later(const ReplyTag &tag, guint ms, void (*again)(const std::string &))
{
    GSource *s = g_timeout_source_new(ms);
    g_source_set_callback(s, on_provider_retry, new RetryTag{tag, again},
                          [](gpointer d) { delete static_cast<RetryTag *>(d); });
    g_source_attach(s, lib->ctx);
    g_source_unref(s);
}

void on_list_rules(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<ResyncTag> rt(static_cast<ResyncTag *>(data));
    ErrorPtr err;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err.e));
    inflight--;
    if (lib->stopping)
        return;
    auto it = lib->providers.find(rt->tag.name);
    if (it == lib->providers.end() || it->second.serial != rt->tag.serial)
        return;
    if (!reply) {
        g_warning("rule provider %s: ListRules failed: %s; asking again", rt->tag.name.c_str(),
                  err.message());
        retry_later(rt->tag, kReconnectSeconds * 1000, start_resync);
        return;
    }
    bool stale;
    {
        cache_lock lock;
        stale = change_count.load() != rt->changes;
        if (!stale) {
            VariantPtr list(g_variant_get_child_value(reply.get(), 0));
            apply_rule_list(rt->tag.name, it->second, list.get());
        }
    }
    if (stale) /* a rule call ran meanwhile; the list may predate it */
        retry_later(rt->tag, kResyncRetryMs, start_resync);
    else /* the states of its rules' properties, for the event service */
        analytics_events_fetch_properties(lib->conn, it->second.owner, rt->tag.name, lib->cancel,
                                          &inflight, call_timeout_ms.load());
}

void start_resync(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end() || !lib->conn)
        return;
    auto *rt = new ResyncTag{ReplyTag{name, it->second.serial}, 0};
    {
        cache_lock lock;
        rt->changes = change_count.load();
    }
    inflight++;
    g_dbus_connection_call(lib->conn, it->second.owner.c_str(), ANALYTICS_PROVIDER_PATH,
                           ANALYTICS_PROVIDER_IFACE, "ListRules", nullptr,
                           G_VARIANT_TYPE("(a(isss))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           call_timeout_ms.load(), lib->cancel, on_list_rules, rt);
}

void register_types(const std::string &name, Provider &p, GVariant *list)
{
    GVariantIter iter;
    const char *type, *desc, *options, *opt_name, *opt_type;
    cache_lock lock;

    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "(&s&s&s&s&s)", &type, &desc, &options, &opt_name,
                               &opt_type)) {
        if (!*type || !*desc) {
            g_warning("rule provider %s: rule type without name or description ignored",
                      name.c_str());
            continue;
        }
        auto *cur = static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, type));
        if (cur && cur->bus_name && p.owner != cur->bus_name) {
            g_warning("rule provider %s: rule type %s is already served by %s, ignored",
                      name.c_str(), type, cur->app_name);
            continue;
        }
        if (served_by(p, type))
            continue;
        /* What is published is written into answers as literal XML. */
        std::string bad = analytics_xml_problem(desc);
        if (!bad.empty()) {
            g_warning("rule provider %s: rule type %s left out, its description is %s",
                      name.c_str(), type, bad.c_str());
            continue;
        }
        if (*options) {
            bad = analytics_xml_problem(options);
            if (!bad.empty()) {
                g_warning("rule provider %s: options of rule type %s left out, they are %s",
                          name.c_str(), type, bad.c_str());
                options = "";
            }
        }
        rule_provider *&rec = all_records[type];
        if (!rec) {
            rec = g_new0(rule_provider, 1);
            rec->rule_type = g_strdup(type);
        }
        set_text(&rec->description, desc);
        set_text(&rec->options, *options ? options : nullptr);
        set_text(&rec->bus_name, p.owner.c_str());
        set_text(&rec->object_path, ANALYTICS_PROVIDER_PATH);
        set_text(&rec->app_name, name.c_str());
        set_text(&rec->options_name, opt_name);
        set_text(&rec->options_type, opt_type);
        g_hash_table_replace(provider_hash, rec->rule_type, rec);
        p.types.push_back(type);
    }
    g_message("rule provider %s (%s) serves %zu rule type(s)", name.c_str(), p.owner.c_str(),
              p.types.size());
}

void on_rule_types(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<ReplyTag> tag(static_cast<ReplyTag *>(data));
    ErrorPtr err;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err.e));
    inflight--;
    if (lib->stopping)
        return;
    auto it = lib->providers.find(tag->name);
    if (it == lib->providers.end() || it->second.serial != tag->serial)
        return;
    if (!reply) {
        g_warning("rule provider %s: GetRuleTypes failed: %s; asking again", tag->name.c_str(),
                  err.message());
        retry_later(*tag, kReconnectSeconds * 1000, query_types);
        return;
    }
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    register_types(tag->name, it->second, list.get());
    start_resync(tag->name);
}

void provider_appeared(const std::string &name, const std::string &owner)
{
    auto it = lib->providers.find(name);
    if (it != lib->providers.end()) {
        if (it->second.owner == owner)
            return;
        provider_gone(name);
    }
    Provider &p = lib->providers[name];
    p.owner = owner;
    p.serial = lib->next_serial++;
    query_types(name);
}

void query_types(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end() || !lib->conn)
        return;
    inflight++;
    g_dbus_connection_call(lib->conn, it->second.owner.c_str(), ANALYTICS_PROVIDER_PATH,
                           ANALYTICS_PROVIDER_IFACE, "GetRuleTypes", nullptr,
                           G_VARIANT_TYPE("(a(sssss))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           call_timeout_ms.load(), lib->cancel, on_rule_types,
                           new ReplyTag{name, it->second.serial});
}

bool is_provider_name(const char *name)
{
    return g_str_has_prefix(name, ANALYTICS_PROVIDER_NAME_PREFIX) &&
           name[strlen(ANALYTICS_PROVIDER_NAME_PREFIX)] != '\0';
}

void on_name_owner_changed(GDBusConnection *, const char *, const char *, const char *,
                           const char *, GVariant *params, gpointer)
{
    const char *name, *old_owner, *new_owner;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (lib->stopping || !is_provider_name(name))
        return;
    if (*old_owner)
        provider_gone(name);
    if (*new_owner)
        provider_appeared(name, new_owner);
}

void on_name_owner(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<std::string> name(static_cast<std::string *>(data));
    ErrorPtr err;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err.e));
    inflight--;
    if (lib->stopping || !reply)
        return; /* the name left before we asked: nothing to follow */
    const char *owner;
    g_variant_get(reply.get(), "(&s)", &owner);
    /* The bus answers in order, so this is newer than any signal seen. */
    provider_appeared(*name, owner);
}

void on_list_names(GObject *src, GAsyncResult *res, gpointer)
{
    ErrorPtr err;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err.e));
    inflight--;
    if (lib->stopping)
        return;
    if (!reply) {
        if (!g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            g_warning("ListNames failed: %s", err.message());
        return;
    }
    GVariantIter *iter;
    const char *name;
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (!is_provider_name(name) || lib->providers.count(name))
            continue;
        inflight++;
        g_dbus_connection_call(lib->conn, kBusName, kBusPath, kBusName, "GetNameOwner",
                               g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, call_timeout_ms.load(), lib->cancel,
                               on_name_owner, new std::string(name));
    }
    g_variant_iter_free(iter);
}

/* Forgets the connection and everything learnt through it. The providers'
 * rule types leave the registry; the cached rules stay. */
void drop_connection()
{
    if (!lib->conn)
        return;
    connected = false;
    publish_connection(nullptr);
    g_cancellable_cancel(lib->cancel);
    g_clear_object(&lib->cancel);
    lib->cancel = g_cancellable_new();
    if (lib->owner_sub)
        g_dbus_connection_signal_unsubscribe(lib->conn, lib->owner_sub);
    lib->owner_sub = 0;
    if (lib->event_sub)
        g_dbus_connection_signal_unsubscribe(lib->conn, lib->event_sub);
    lib->event_sub = 0;
    g_signal_handler_disconnect(lib->conn, lib->closed_handler);
    lib->closed_handler = 0;
    while (!lib->providers.empty())
        provider_gone(lib->providers.begin()->first);
    if (!g_dbus_connection_is_closed(lib->conn))
        g_dbus_connection_close(lib->conn, nullptr, nullptr, nullptr);
    g_clear_object(&lib->conn);
}

bool known_provider(const char *sender, std::string *name)
{
    for (const auto &entry : lib->providers)
        if (entry.second.owner == sender) {
            *name = entry.first;
            return true;
        }
    return false;
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer)
{
    if (lib->stopping)
        return;
    g_warning("lost the bus connection%s%s; reconnecting", error ? ": " : "",
              error ? error->message : "");
    drop_connection();
    schedule_connect(kReconnectSeconds);
}

void on_connected(GObject *, GAsyncResult *res, gpointer)
{
    ErrorPtr err;
    GDBusConnection *c = g_dbus_connection_new_for_address_finish(res, &err.e);
    inflight--;
    lib->connecting = false;
    if (lib->stopping) {
        if (c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        return;
    }
    if (!c) {
        if (!lib->logged_unreachable)
            g_warning("cannot reach the bus%s%s: %s; retrying every %u s",
                      lib->address.empty() ? "" : " at ", lib->address.c_str(), err.message(),
                      kReconnectSeconds);
        lib->logged_unreachable = true;
        schedule_connect(kReconnectSeconds);
        return;
    }
    lib->logged_unreachable = false;
    lib->conn = c;
    g_dbus_connection_set_exit_on_close(c, FALSE);
    lib->closed_handler = g_signal_connect(c, "closed", G_CALLBACK(on_closed), nullptr);
    lib->owner_sub = g_dbus_connection_signal_subscribe(
        c, kBusName, kBusName, "NameOwnerChanged", kBusPath, kProviderNamespace,
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, on_name_owner_changed, nullptr, nullptr);
    lib->event_sub = analytics_events_follow(c, known_provider);
    publish_connection(c);
    connected = true;
    g_message("connected to the bus as %s", g_dbus_connection_get_unique_name(c));
    inflight++;
    g_dbus_connection_call(c, kBusName, kBusPath, kBusName, "ListNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           call_timeout_ms.load(), lib->cancel, on_list_names, nullptr);
}

void start_connect()
{
    if (lib->conn || lib->connecting || lib->stopping)
        return;
    std::string address = lib->address;
    if (address.empty()) {
        ErrorPtr err;
        gchar_ptr sys(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.e));
        if (!sys) {
            g_warning("no system bus address: %s", err.message());
            schedule_connect(kReconnectSeconds);
            return;
        }
        address = sys.get();
    }
    lib->connecting = true;
    inflight++;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, lib->cancel, on_connected, nullptr);
}

gboolean on_retry(gpointer)
{
    g_source_unref(lib->retry);
    lib->retry = nullptr;
    start_connect();
    return G_SOURCE_REMOVE;
}

void schedule_connect(guint seconds)
{
    if (lib->retry || lib->stopping)
        return;
    lib->retry = seconds ? g_timeout_source_new_seconds(seconds) : g_idle_source_new();
    g_source_set_callback(lib->retry, on_retry, nullptr, nullptr);
    g_source_attach(lib->retry, lib->ctx);
}

gboolean on_stop(gpointer)
{
    lib->stopping = true;
    if (lib->retry) {
        g_source_destroy(lib->retry);
        g_source_unref(lib->retry);
        lib->retry = nullptr;
    }
    drop_connection();
    g_cancellable_cancel(lib->cancel);
    g_main_loop_quit(lib->loop);
    return G_SOURCE_REMOVE;
}

gpointer library_thread(gpointer)
{
    g_main_context_push_thread_default(lib->ctx);
    schedule_connect(0);
    g_main_loop_run(lib->loop);
    /* Let cancelled requests deliver their callbacks, which free their data. */
    while (inflight.load() > 0)
        g_main_context_iteration(lib->ctx, TRUE);
    g_main_context_pop_thread_default(lib->ctx);
    return nullptr;
}

} // namespace

/* ---- calls made by the module (cache_mutex held) -------------------------- */

extern "C" {

int analytics_init_dbus(void)
{
    std::lock_guard<std::mutex> life(life_mutex);
    if (lib)
        return 0;
    call_timeout_ms = read_timeout_setting();
    {
        cache_lock lock;
        provider_hash = g_hash_table_new(g_str_hash, g_str_equal);
        rule_hash = rule_cache_new();
    }
    lib = new Library;
    const char *addr = g_getenv("ANALYTICS_DBUS_ADDRESS");
    if (addr)
        lib->address = addr;
    lib->ctx = g_main_context_new();
    lib->loop = g_main_loop_new(lib->ctx, FALSE);
    lib->cancel = g_cancellable_new();
    lib->thread = g_thread_new("analytics-dbus", library_thread, nullptr);
    return 1;
}

void analytics_shutdown_dbus(void)
{
    std::lock_guard<std::mutex> life(life_mutex);
    if (!lib)
        return;
    GSource *s = g_idle_source_new();
    g_source_set_callback(s, on_stop, nullptr, nullptr);
    g_source_attach(s, lib->ctx);
    g_source_unref(s);
    g_thread_join(lib->thread);
    analytics_events_stop();
    g_clear_object(&lib->cancel);
    g_main_loop_unref(lib->loop);
    g_main_context_unref(lib->ctx);
    delete lib;
    lib = nullptr;
    publish_connection(nullptr);
    connected = false;

    cache_lock lock;
    g_hash_table_destroy(provider_hash);
    provider_hash = nullptr;
    g_hash_table_destroy(rule_hash);
    rule_hash = nullptr;
    rule_cache_index_clear();
    for (auto &entry : all_records) {
        rule_provider *r = entry.second;
        g_free(r->description);
        g_free(r->options);
        g_free(r->rule_type);
        g_free(r->bus_name);
        g_free(r->object_path);
        g_free(r->app_name);
        g_free(r->options_name);
        g_free(r->options_type);
        g_free(r);
    }
    all_records.clear();
    for (char *t : retired_texts)
        g_free(t);
    retired_texts.clear();
}

int analytics_wait_idle(int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        if (connected.load() && inflight.load() == 0)
            return 1;
        if (g_get_monotonic_time() >= deadline)
            return 0;
        g_usleep(5000);
    }
}

int add_ruleconfig_to_cache(char *key, ruleconfig *record)
{
    if (!rule_hash || !key || !record || g_hash_table_contains(rule_hash, key)) {
        g_free(key);
        free_ruleconfig(record);
        return 0;
    }
    rule_cache_put(rule_hash, key, record);
    return 1;
}

void free_ruleconfig(ruleconfig *record)
{
    analytics_release_ruleconfig(record);
}

char *extract_string(const char *text, const char *start, const char *end)
{
    return analytics_text_between(text, start, end);
}

} // extern "C"

namespace {

/* One synchronous call to a provider. Returns the reply, or null (logged)
 * when the call failed, timed out or got an answer of the wrong type. */
gboolean on_resync_owner(gpointer data)
{
    const auto *owner = static_cast<const std::string *>(data);
    CACHE_LOCK_TSAN_ACQUIRE(data);  // handed over through GLib's queue
    if (lib) {
        for (const auto &entry : lib->providers)
            if (entry.second.owner == *owner)
                start_resync(entry.first);
    }
    return G_SOURCE_REMOVE;
}

void free_owner(gpointer data)
{
    delete static_cast<std::string *>(data);
}

/* Schedules, on the library thread, a resync of the provider that owns a
 * unique bus name. Called from module threads. */
void resync_owner_later(const char *owner)
{
    if (!owner)
        return;
    std::lock_guard<std::mutex> guard(life_mutex);
    if (!lib || !lib->ctx)
        return;
    auto *copy = new std::string(owner);
    CACHE_LOCK_TSAN_RELEASE(copy);
    g_main_context_invoke_full(lib->ctx, G_PRIORITY_DEFAULT, on_resync_owner, copy, free_owner);
}

VariantPtr call_provider(const rule_provider *p, const char *method, GVariant *params,
                         const char *reply_type)
{
    change_count++;
    GVariant *owned = g_variant_ref_sink(params);
    ConnPtr conn = current_connection();
    if (!conn) {
        g_warning("%s to rule provider %s refused: not connected to the bus", method,
                  p->app_name ? p->app_name : "?");
        g_variant_unref(owned);
        return nullptr;
    }
    ErrorPtr err;
    GVariant *reply = g_dbus_connection_call_sync(
        conn.get(), p->bus_name, p->object_path, ANALYTICS_PROVIDER_IFACE, method, owned,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms.load(),
        nullptr, &err.e);
    g_variant_unref(owned);
    if (!reply) {
        g_warning("%s to rule provider %s failed: %s", method, p->app_name ? p->app_name : "?",
                  err.message());
        // The provider may still have made the change (a late answer) or not
        // made it (a delete it could not store): ask it again for what it
        // holds, so the cache follows it.
        resync_owner_later(p->bus_name);
    }
    return VariantPtr(reply);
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
    if (!document || !g_utf8_validate(document, -1, nullptr)) {
        std::string source = std::string("rule provider ") + (provider->app_name ? provider->app_name : "?");
        LOG_LIMITED(G_LOG_LEVEL_WARNING, "refused rules", source.c_str(), "%s to %s refused: %s rule document",
                    method, source.c_str(), document ? "non-UTF-8" : "no");
        return 0;
    }
    VariantPtr reply = call_provider(provider, method, g_variant_new("(is)", token, document),
                                     "(bs)");
    if (!reply)
        return 0;
    gboolean accepted;
    const char *reason;
    g_variant_get(reply.get(), "(b&s)", &accepted, &reason);
    if (!accepted) {
        std::string source = std::string("rule provider ") + (provider->app_name ? provider->app_name : "?");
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
            g_warning("DeleteRules to rule provider %s refused: non-UTF-8 rule name",
                      provider->app_name);
            return 0;
        }
    }
    /* An error answer means the provider kept the rules (it could not store
     * the change); no answer in time may mean either, which the resync that
     * call_provider schedules settles. */
    return call_provider(provider, "DeleteRules", g_variant_new("(i^as)", token, names), "()")
               ? 1
               : 0;
}

} // extern "C"
