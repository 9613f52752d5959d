/* What the analytics library's own files share (not for the module). The
 * library runs on three kinds of thread:
 * - the module's threads call the registry lookups and the rule calls
 *   (provider_calls.cc, registry_access.cc) with cache_mutex held;
 * - the library's own thread runs a GMainContext of its own: the bus
 *   connection, the discovery of the providers and the resync of the rule
 *   cache (bus_thread.cc), and follows the RuleEvent signal (events.cc);
 * - a delivery thread hands rule events to the subscribers (events.cc).
 * The registry (registry.cc) is what they share under cache_mutex.
 *
 * Lock order: cache_mutex, then conn_mutex (provider_calls.cc) or
 * life_mutex (bus_thread.cc: a module thread handing a resync over). Init
 * and shutdown take cache_mutex under life_mutex, which is safe only
 * because no module call runs then. No lock is held while the library
 * thread waits on D-Bus. */
#ifndef ANALYTICS_LIBRARY_H
#define ANALYTICS_LIBRARY_H

#include "analytics.h"
#include "glib_ptr.h"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using connection_ptr = gobject_ptr<GDBusConnection>;


/* The timeout of every call to a provider (ANALYTICS_DBUS_TIMEOUT_MS, read
 * at init). */
extern std::atomic<int> analytics_call_timeout_ms;

/* ---- provider_calls.cc: the connection handed to module threads ---------- */

/* Library thread: makes c (or none) the connection the rule calls use. */
void analytics_publish_connection(GDBusConnection *c);
/* Any thread: a reference to the connection the library thread published,
 * or null while there is none. */
connection_ptr analytics_current_connection(void);

/* ---- bus_thread.cc -------------------------------------------------------- */

/* Module threads: has the library thread ask the provider that owns the
 * unique bus name for its rules again (after a call whose outcome is not
 * known). Takes life_mutex. */
void analytics_resync_owner_later(const char *owner);

/* ---- registry.cc (each call takes cache_mutex itself) -------------------- */

/* Makes the two tables empty, or frees them with every provider record ever
 * made and every retired text (at shutdown, when no module call runs). */
void registry_create(void);
void registry_destroy(void);

/* Module threads, cache_mutex held: a rule call is about to change what a
 * provider holds. */
void registry_note_change(void);

/* Library thread: how many rule calls have been made so far; a rule list
 * asked for at one count is applied only while the count is the same. */
unsigned registry_change_count(void);

/* Library thread: enters the rule types a provider (well-known name, unique
 * owner) publishes (the GetRuleTypes answer, a(sssss)) into provider_hash;
 * *types gets those registered for it. */
void registry_register_types(const std::string &name, const std::string &owner, GVariant *list,
                             std::vector<std::string> *types);

/* Library thread: takes a provider's rule types out of provider_hash (its
 * records stay: the module may hold one) and clears *types. */
void registry_unregister_types(const std::string &name, const std::string &owner,
                               std::vector<std::string> *types);

/* Library thread: applies a provider's rule list (a(isss)) to rule_hash, the
 * provider being the authority for its rule types, unless a rule call was
 * made since `changes` was read. Returns false when it did not apply it. */
bool registry_apply_rule_list(const std::string &name, const std::vector<std::string> &types, GVariant *list,
                              unsigned changes);

/* ---- events.cc ------------------------------------------------------------ */

/* Library thread only: true when a unique bus name is the owner of a
 * provider the library follows; *name is then its well-known name. */
typedef bool (*analytics_provider_known)(const char *sender, std::string *name);
/* Follows the RuleEvent signal on a connection; returns the subscription id
 * for g_dbus_connection_signal_unsubscribe. */
guint analytics_events_follow(GDBusConnection *conn, analytics_provider_known known);
/* Asks a provider (owner, well-known name) for the current state of its
 * properties (ListProperties) and hands them over as Initialized events;
 * counts the call in *inflight while it is outstanding. */
void analytics_events_fetch_properties(GDBusConnection *conn, const std::string &owner, const std::string &name,
                                       GCancellable *cancel, std::atomic<int> *inflight, int timeout_ms);
/* Stops the delivery thread and drops the queued events. */
void analytics_events_stop(void);

#endif
