/* Rule events: what the analytics library hands to the service modules of
 * the process. The library follows the RuleEvent signal of every rule
 * provider it knows (docs/provider-dbus.md) and calls each subscriber on a
 * delivery thread of its own, never on its D-Bus thread and never with
 * cache_mutex held. */
#ifndef PLATFORM_ANALYTICS_EVENTS_H
#define PLATFORM_ANALYTICS_EVENTS_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One name-value pair of an event's Source, Key or Data. */
typedef struct analytics_event_item {
    const char *name;
    const char *value;
} analytics_event_item;

/* One event of one rule. Every text is UTF-8 and lives as long as the
 * callback runs. */
typedef struct analytics_event {
    gint32 token;          /* the video analytics configuration token */
    const char *rule;      /* the rule name */
    const char *topic;     /* e.g. "tns1:RuleEngine/LineDetector/Crossed" */
    gint64 utc_us;         /* microseconds since 1970-01-01T00:00:00Z */
    const char *operation; /* "Initialized", "Changed", "Deleted", or "" */
    const char *provider;  /* well-known bus name of the provider, for logs */
    size_t n_source, n_key, n_data;
    const analytics_event_item *source;
    const analytics_event_item *key;
    const analytics_event_item *data;
} analytics_event;

/* Called on the library's delivery thread for each event, in the order the
 * providers sent them. It must not block for long: the events behind it
 * wait (and past the library's queue bound the oldest are dropped, logged). */
typedef void (*analytics_event_cb)(const analytics_event *event, void *user_data);

/* Adds a subscriber; returns its id (> 0), or 0 when cb is NULL. Callable
 * before or after analytics_init_dbus. */
unsigned analytics_events_subscribe(analytics_event_cb cb, void *user_data);

/* Removes a subscriber. When it returns, its callback is not running and
 * will not be called again (do not call it from the callback itself). */
void analytics_events_unsubscribe(unsigned id);

/* Hands an event that is not a provider's (e.g. the media services'
 * tns1:Media/ProfileChanged; token and rule 0 and "" then) to the
 * subscribers, as the delivery thread hands rule events: queued behind them,
 * copied before it returns. Callable from any thread. */
void analytics_events_publish(const analytics_event *event);

/* Describes the messages of events that are no provider's (those of
 * analytics_events_publish), as a rule type's description does: a whole
 * tt:RuleDescription element whose tt:Messages name the topic (ParentTopic)
 * and its items; analytics_rule_descriptions lists it from then on, so the
 * event service offers the topic. The same text given again is kept once. */
void analytics_events_describe(const char *description);

/* A copy of the description (a whole tt:RuleDescription element) of every
 * rule type the providers serve now, and of the other events described
 * (analytics_events_describe), as a NULL-terminated list for g_strfreev.
 * Takes cache_mutex itself: call it without holding it. */
char **analytics_rule_descriptions(void);

#ifdef __cplusplus
}
#endif

#endif
