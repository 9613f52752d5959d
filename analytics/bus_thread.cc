/* The library's own thread: its bus connection (made and remade), the
 * discovery of the providers as they come and go, and the resync of the rule
 * cache with what each provider holds.
 *
 * Everything in the anonymous namespace runs on that thread, in its own
 * GMainContext, with asynchronous D-Bus calls only; it changes the registry
 * through the registry_ calls (which take cache_mutex for the change) and
 * holds no lock while it waits on D-Bus. analytics_init_dbus and
 * analytics_shutdown_dbus start and stop the thread from the daemon's thread
 * (under life_mutex, with no module call running); module threads hand work
 * over with analytics_resync_owner_later (life_mutex, after cache_mutex). */
#include "analytics_internal.h"
#include "cache_lock.h"
#include "glib_ptr.h"
#include "env_number.h"
#include "library.h"
#include "rule_provider_dbus.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

std::atomic<int> analytics_call_timeout_ms{3000};

namespace {

constexpr char BUS_NAME[] = "org.freedesktop.DBus";
constexpr char BUS_PATH[] = "/org/freedesktop/DBus";
constexpr int DEFAULT_TIMEOUT_MS = 3000;
constexpr guint RECONNECT_SECONDS = 1;
constexpr guint RESYNC_RETRY_MS = 200;

/* ---- state of the library thread (touched by that thread only) ----------- */

struct provider_state {
    std::string owner;              /* unique name */
    std::vector<std::string> types; /* the rule types registered for it */
    unsigned serial = 0;            /* tells replies of an old incarnation apart */
};

struct library_state {
    GThread *thread = nullptr;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::string address; /* empty: the system bus */
    GDBusConnection *conn = nullptr;
    GCancellable *cancel = nullptr; /* cancels what belongs to conn */
    guint owner_sub = 0;
    guint event_sub = 0; /* the providers' RuleEvent signal */
    gulong closed_handler = 0;
    GSource *retry = nullptr;
    bool connecting = false;
    bool stopping = false;
    bool logged_unreachable = false;
    unsigned next_serial = 1;
    std::map<std::string, provider_state> providers; /* by well-known name */
};

std::mutex life_mutex; /* serializes init, shutdown and hand-overs */
library_state *lib = nullptr;
std::atomic<int> inflight{0}; /* outstanding asynchronous requests */
std::atomic<bool> connected{false};

/* What an asynchronous reply needs to find its provider again. */
struct reply_tag {
    std::string name;
    unsigned serial;
};

/* Ends an asynchronous call of the library's: its reply (null on failure,
 * with *err set). False when the library is stopping: nothing more is done
 * with it. */
bool finish_call(GObject *src, GAsyncResult *res, gvariant_ptr *reply, gerror_holder *err)
{
    reply->reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err->e));
    inflight--;
    return !lib->stopping;
}

/* ---- discovery and resync --------------------------------------------------- */

void schedule_connect(guint seconds);
void start_resync(const std::string &name);
void query_types(const std::string &name);

void provider_gone(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end())
        return;
    registry_unregister_types(name, it->second.owner, &it->second.types);
    lib->providers.erase(it);
}

/* The provider of that name, while it is the incarnation the tag was made
 * for; else null. */
provider_state *provider_of(const reply_tag &tag)
{
    auto it = lib->providers.find(tag.name);
    return it != lib->providers.end() && it->second.serial == tag.serial ? &it->second : nullptr;
}

struct resync_tag {
    reply_tag tag;
    unsigned changes; /* the registry's change count when the list was asked for */
};

struct retry_tag {
    reply_tag tag;
    void (*again)(const std::string &name);
};

gboolean on_provider_retry(gpointer data)
{
    auto *rt = static_cast<retry_tag *>(data);
    if (!lib->stopping && provider_of(rt->tag))
        rt->again(rt->tag.name);
    return G_SOURCE_REMOVE;
}

/* Asks the same provider incarnation again after ms. */
void retry_later(const reply_tag &tag, guint ms, void (*again)(const std::string &))
{
    GSource *s = g_timeout_source_new(ms);
    g_source_set_callback(s, on_provider_retry, new retry_tag{tag, again}, [](gpointer d) {
        delete static_cast<retry_tag *>(d);
    });
    g_source_attach(s, lib->ctx);
    g_source_unref(s);
}

void on_list_rules(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<resync_tag> rt(static_cast<resync_tag *>(data));
    gerror_holder err;
    gvariant_ptr reply;
    if (!finish_call(src, res, &reply, &err))
        return;
    provider_state *p = provider_of(rt->tag);
    if (!p)
        return;
    if (!reply) {
        g_warning("rule provider %s: ListRules failed: %s; asking again", rt->tag.name.c_str(), err.message());
        retry_later(rt->tag, RECONNECT_SECONDS * 1000, start_resync);
        return;
    }
    gvariant_ptr list(g_variant_get_child_value(reply.get(), 0));
    if (!registry_apply_rule_list(rt->tag.name, p->types, list.get(), rt->changes))
        /* a rule call ran meanwhile; the list may predate it */
        retry_later(rt->tag, RESYNC_RETRY_MS, start_resync);
    else /* the states of its rules' properties, for the event service */
        analytics_events_fetch_properties(lib->conn, p->owner, rt->tag.name, lib->cancel, &inflight,
                                          analytics_call_timeout_ms.load());
}

void start_resync(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end() || !lib->conn)
        return;
    auto *rt = new resync_tag{reply_tag{name, it->second.serial}, registry_change_count()};
    inflight++;
    g_dbus_connection_call(lib->conn, it->second.owner.c_str(), PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE,
                           PROVIDER_LIST_RULES, nullptr, G_VARIANT_TYPE(PROVIDER_LIST_RULES_OUT),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, analytics_call_timeout_ms.load(), lib->cancel,
                           on_list_rules, rt);
}

void on_rule_types(GObject *src, GAsyncResult *res, gpointer data)
{
    std::unique_ptr<reply_tag> tag(static_cast<reply_tag *>(data));
    gerror_holder err;
    gvariant_ptr reply;
    if (!finish_call(src, res, &reply, &err))
        return;
    provider_state *p = provider_of(*tag);
    if (!p)
        return;
    if (!reply) {
        g_warning("rule provider %s: GetRuleTypes failed: %s; asking again", tag->name.c_str(), err.message());
        retry_later(*tag, RECONNECT_SECONDS * 1000, query_types);
        return;
    }
    gvariant_ptr list(g_variant_get_child_value(reply.get(), 0));
    registry_register_types(tag->name, p->owner, list.get(), &p->types);
    start_resync(tag->name);
}

void query_types(const std::string &name)
{
    auto it = lib->providers.find(name);
    if (it == lib->providers.end() || !lib->conn)
        return;
    inflight++;
    g_dbus_connection_call(lib->conn, it->second.owner.c_str(), PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE,
                           PROVIDER_GET_RULE_TYPES, nullptr, G_VARIANT_TYPE(PROVIDER_GET_RULE_TYPES_OUT),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, analytics_call_timeout_ms.load(), lib->cancel,
                           on_rule_types, new reply_tag{name, it->second.serial});
}

void provider_appeared(const std::string &name, const std::string &owner)
{
    auto it = lib->providers.find(name);
    if (it != lib->providers.end()) {
        if (it->second.owner == owner)
            return;
        provider_gone(name);
    }
    provider_state &p = lib->providers[name];
    p.owner = owner;
    p.serial = lib->next_serial++;
    query_types(name);
}

bool is_provider_name(const char *name)
{
    return g_str_has_prefix(name, PROVIDER_BUS_NAME_PREFIX) && name[strlen(PROVIDER_BUS_NAME_PREFIX)] != '\0';
}

void on_name_owner_changed(GDBusConnection *, const char *, const char *, const char *, const char *,
                           GVariant *params, gpointer)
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
    gerror_holder err;
    gvariant_ptr reply;
    if (!finish_call(src, res, &reply, &err) || !reply)
        return; /* the name left before we asked: nothing to follow */
    const char *owner;
    g_variant_get(reply.get(), "(&s)", &owner);
    /* The bus answers in order, so this is newer than any signal seen. */
    provider_appeared(*name, owner);
}

void on_list_names(GObject *src, GAsyncResult *res, gpointer)
{
    gerror_holder err;
    gvariant_ptr reply;
    if (!finish_call(src, res, &reply, &err))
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
        g_dbus_connection_call(lib->conn, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner",
                               g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                               analytics_call_timeout_ms.load(), lib->cancel, on_name_owner,
                               new std::string(name));
    }
    g_variant_iter_free(iter);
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

/* ---- the bus connection ------------------------------------------------------ */

/* Forgets the connection and everything learnt through it. The providers'
 * rule types leave the registry; the cached rules stay. */
void drop_connection()
{
    if (!lib->conn)
        return;
    connected = false;
    analytics_publish_connection(nullptr);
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

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer)
{
    if (lib->stopping)
        return;
    g_warning("lost the bus connection%s%s; reconnecting", error ? ": " : "", error ? error->message : "");
    drop_connection();
    schedule_connect(RECONNECT_SECONDS);
}

void on_connected(GObject *, GAsyncResult *res, gpointer)
{
    gerror_holder err;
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
            g_warning("cannot reach the bus%s%s: %s; retrying every %u s", lib->address.empty() ? "" : " at ",
                      lib->address.c_str(), err.message(), RECONNECT_SECONDS);
        lib->logged_unreachable = true;
        schedule_connect(RECONNECT_SECONDS);
        return;
    }
    lib->logged_unreachable = false;
    lib->conn = c;
    g_dbus_connection_set_exit_on_close(c, FALSE);
    lib->closed_handler = g_signal_connect(c, "closed", G_CALLBACK(on_closed), nullptr);
    /* The providers' names: the prefix without its final dot. */
    std::string name_space(PROVIDER_BUS_NAME_PREFIX, strlen(PROVIDER_BUS_NAME_PREFIX) - 1);
    lib->owner_sub = g_dbus_connection_signal_subscribe(
        c, BUS_NAME, BUS_NAME, "NameOwnerChanged", BUS_PATH, name_space.c_str(),
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, on_name_owner_changed, nullptr, nullptr);
    lib->event_sub = analytics_events_follow(c, known_provider);
    analytics_publish_connection(c);
    connected = true;
    g_message("connected to the bus as %s", g_dbus_connection_get_unique_name(c));
    inflight++;
    g_dbus_connection_call(c, BUS_NAME, BUS_PATH, BUS_NAME, "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, analytics_call_timeout_ms.load(), lib->cancel, on_list_names,
                           nullptr);
}

void start_connect()
{
    if (lib->conn || lib->connecting || lib->stopping)
        return;
    std::string address = lib->address;
    if (address.empty()) {
        gerror_holder err;
        gchar_ptr sys(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.e));
        if (!sys) {
            g_warning("no system bus address: %s", err.message());
            schedule_connect(RECONNECT_SECONDS);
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

/* ---- the thread's life --------------------------------------------------------- */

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

gboolean on_resync_owner(gpointer data)
{
    const auto *owner = static_cast<const std::string *>(data);
    CACHE_LOCK_TSAN_ACQUIRE(data); // handed over through GLib's queue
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

} // namespace

void analytics_resync_owner_later(const char *owner)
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

extern "C" {

int analytics_init_dbus(void)
{
    std::lock_guard<std::mutex> life(life_mutex);
    if (lib)
        return 1; // started already (by another module): that is a success too
    analytics_call_timeout_ms = int(env_number("ANALYTICS_DBUS_TIMEOUT_MS", DEFAULT_TIMEOUT_MS, 1, G_MAXINT));
    registry_create();
    lib = new library_state;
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
    analytics_publish_connection(nullptr);
    connected = false;
    registry_destroy();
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

} // extern "C"
