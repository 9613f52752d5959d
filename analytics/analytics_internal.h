/* Calls of the analytics library that the module does not use: for the
 * daemon (orderly stop) and for tests (stop/start, waiting for discovery). */
#ifndef ANALYTICS_INTERNAL_H
#define ANALYTICS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* D-Bus names shared with the rule provider applications
 * (docs/provider-dbus.md). */
#define ANALYTICS_PROVIDER_NAME_PREFIX "org.wsd.Analytics.Provider."
#define ANALYTICS_PROVIDER_PATH "/org/wsd/Analytics/Provider"
#define ANALYTICS_PROVIDER_IFACE "org.wsd.Analytics.RuleProvider1"
/* The RuleEvent signal: token, rule, topic, UTC time (us), property
 * operation, Source, Key and Data items. */
#define ANALYTICS_EVENT_SIGNATURE "(issxsa(ss)a(ss)a(ss))"

/* Stops the library thread, drops the bus connection and frees both tables
 * and every provider record (provider_hash and rule_hash become NULL).
 * No module call may run concurrently or hold a provider record afterwards.
 * analytics_init_dbus may be called again after it. */
void analytics_shutdown_dbus(void);

/* Blocks until the library thread is connected to the bus and has no
 * discovery or resync request outstanding, or timeout_ms has passed.
 * Returns non-zero when that state was reached. */
int analytics_wait_idle(int timeout_ms);

#ifdef __cplusplus
}

#include <gio/gio.h>

#include <atomic>
#include <string>

/* Library thread only: true when a unique bus name is the owner of a
 * provider the library follows; *name is then its well-known name. */
typedef bool (*analytics_provider_known)(const char *sender, std::string *name);
/* Follows the RuleEvent signal on a connection (events.cc); returns the
 * subscription id for g_dbus_connection_signal_unsubscribe. */
guint analytics_events_follow(GDBusConnection *conn, analytics_provider_known known);
/* Asks a provider (owner, well-known name) for the current state of its
 * properties (ListProperties) and hands them over as Initialized events;
 * counts the call in *inflight while it is outstanding. */
void analytics_events_fetch_properties(GDBusConnection *conn, const std::string &owner,
                                       const std::string &name, GCancellable *cancel,
                                       std::atomic<int> *inflight, int timeout_ms);
/* Stops the delivery thread and drops the queued events. */
void analytics_events_stop(void);
#endif

#endif
