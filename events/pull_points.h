// The event service's subscriptions: pull points, and push subscriptions
// (whose messages the push sender, events/push.cc, takes and posts to their
// consumer). Each has a filter, a queue of notification messages bounded in
// messages and in bytes (the oldest dropped first, the drops logged), a
// termination time and an owner; each user holds at most its share of
// either kind. Events come in from the analytics library's delivery thread;
// the operations run on the host's workers, the sender on its thread. One
// lock (store_mutex) guards everything here; wake-ups of held pulls are made
// under it.
#ifndef EVENTS_PULL_POINTS_H
#define EVENTS_PULL_POINTS_H

#include "event_filter.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pull_settings {
    size_t max_pull_points = 64;
    size_t max_push_subscriptions = 16;
    size_t user_share_percent = 25;   // of each kind's total, for one user (not an Administrator)
    size_t administrator_reserve = 4; // of each kind, that only Administrators may take
    size_t queue_length = 256;        // messages held per subscription
    size_t queue_bytes = 256 * 1024;  // bytes of messages held per subscription
    gint64 default_lease_ms = 600000; // termination when the client names none
    gint64 max_lease_ms = 3600000;    // longest termination time granted
    gint64 max_timeout_ms = 120000;   // longest PullMessages Timeout
    int max_messages = 100;           // most messages in one PullMessages answer
};

// Reads the settings from the environment (EVENTS_MAX_PULL_POINTS,
// EVENTS_MAX_PUSH_SUBSCRIPTIONS, EVENTS_USER_SHARE_PERCENT,
// EVENTS_ADMINISTRATOR_RESERVE, EVENTS_QUEUE_LENGTH, EVENTS_QUEUE_BYTES,
// EVENTS_DEFAULT_TERMINATION_S, EVENTS_MAX_TERMINATION_S,
// EVENTS_MAX_PULL_TIMEOUT_S, EVENTS_MAX_MESSAGE_LIMIT); bad values are
// logged and left at their defaults.
pull_settings pull_settings_from_environment();

// Who made a subscription.
struct subscription_owner {
    std::string user;
    bool administrator = true;
};

// A push subscription's sending state (the push sender's, under store_mutex).
struct push_state {
    std::string consumer;                                  // the consumer's http:// address
    std::string manager;                                   // the subscription manager's address
    std::vector<std::shared_ptr<const std::string>> batch; // taken, not yet delivered
    bool sending = false;                                  // a transfer of the batch runs
    gint64 retry_at_us = 0;                                // monotonic: not before this
    gint64 failing_since_us = 0;                           // monotonic; 0: the last attempt worked
    int failures = 0;                                      // in a row
};

struct pull_point {
    std::string id;
    event_filter filter;
    subscription_owner owner;
    std::unique_ptr<push_state> push; // null for a pull point
    bool changed_only = false;        // no Initialized or Deleted messages
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t queued_bytes = 0;
    gint64 termination_us = 0; // real time
    gint64 lease_us = 0;       // how far a pull moves the termination time
    size_t dropped = 0;        // since the last drop was logged
    gint64 drop_logged_us = 0;
    bool closed = false;        // unsubscribed or expired
    std::condition_variable cv; // pulls waiting in their worker
};

// TOO_MANY: the device holds as many of the kind as it may (for this
// caller); OVER_SHARE: the caller holds its share.
enum class pull_status { OK, UNKNOWN, TOO_MANY, OVER_SHARE };

namespace pull_points {

void configure(const pull_settings &settings);
const pull_settings &settings();

std::mutex &store_mutex();

// Under store_mutex: the live pull point of that id, or null (unknown or
// expired; expired ones are removed here).
std::shared_ptr<pull_point> find_locked(const std::string &id);
// Under store_mutex: takes up to `limit` messages, and (a pull point) moves
// the termination time to at least now + lease.
std::vector<std::shared_ptr<const std::string>> take_locked(pull_point &p, int limit);
// Under store_mutex: ends a subscription (e.g. its consumer fails); false
// when it is gone already.
bool close_locked(const std::string &id, const char *why);
// Under store_mutex: the live push subscriptions.
std::vector<std::shared_ptr<pull_point>> push_subscriptions_locked();

// A pull point, or (consumer not empty) a push subscription to it, whose
// manager's address is `manager_base` followed by the id.
pull_status create(event_filter filter, bool changed_only, gint64 termination_us, gint64 lease_us,
                   std::string *id, const subscription_owner &owner = subscription_owner(),
                   const std::string &consumer = std::string(), const std::string &manager_base = std::string());
// The most subscriptions of a kind one owner may hold.
size_t share_of(const subscription_owner &owner, bool push);
pull_status renew(const std::string &id, gint64 termination_us, gint64 lease_us);
pull_status unsubscribe(const std::string &id);
// Queues an Initialized message for every current property state the pull
// point's filter takes.
pull_status synchronize(const std::string &id);

// An event from a provider, queued for the subscriptions that take it.
// Returns it as it went out: the first message of a property instance is
// Initialized whatever the provider called it.
event_record event_in(event_record e);

// Live pull points now.
size_t count();
// Removes every pull point (module unload, tests).
void clear();

// Wakes the pulls held under a pull point's id (the host's park API in the
// module, a no-op stand-in in tests).
extern void (*wake)(const char *id);
// Wakes the push sender when a push subscription has messages (null: none).
extern void (*wake_sender)();

} // namespace pull_points

#endif
