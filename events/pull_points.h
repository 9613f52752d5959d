// The event service's pull points: each has a filter, a bounded queue of
// notification messages (the oldest dropped first, the drops logged) and a
// termination time. Events come in from the analytics library's delivery
// thread; the operations run on the host's workers. One lock (store_mutex)
// guards everything here; wake-ups of held pulls are made under it.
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
    size_t queue_length = 256;       // messages held per pull point
    gint64 default_lease_ms = 60000; // termination when the client names none
    gint64 max_lease_ms = 3600000;   // longest termination time granted
    gint64 max_timeout_ms = 120000;  // longest PullMessages Timeout
    int max_messages = 100;          // most messages in one PullMessages answer
};

// Reads the settings from the environment (EVENTS_MAX_PULL_POINTS,
// EVENTS_QUEUE_LENGTH, EVENTS_DEFAULT_TERMINATION_S, EVENTS_MAX_TERMINATION_S,
// EVENTS_MAX_PULL_TIMEOUT_S, EVENTS_MAX_MESSAGE_LIMIT); bad values are
// logged and left at their defaults.
pull_settings pull_settings_from_environment();

struct pull_point {
    std::string id;
    event_filter filter;
    bool changed_only = false; // no Initialized or Deleted messages
    std::deque<std::shared_ptr<const std::string>> queue;
    gint64 termination_us = 0; // real time
    gint64 lease_us = 0;       // how far a pull moves the termination time
    size_t dropped = 0;        // since the last drop was logged
    gint64 drop_logged_us = 0;
    bool closed = false;        // unsubscribed or expired
    std::condition_variable cv; // pulls waiting in their worker
};

enum class pull_status { OK, UNKNOWN, TOO_MANY };

namespace pull_points {

void configure(const pull_settings &settings);
const pull_settings &settings();

std::mutex &store_mutex();

// Under store_mutex: the live pull point of that id, or null (unknown or
// expired; expired ones are removed here).
std::shared_ptr<pull_point> find_locked(const std::string &id);
// Under store_mutex: takes up to `limit` messages, and moves the
// termination time to at least now + lease.
std::vector<std::shared_ptr<const std::string>> take_locked(pull_point &p, int limit);

pull_status create(event_filter filter, bool changed_only, gint64 termination_us, gint64 lease_us,
                   std::string *id);
pull_status renew(const std::string &id, gint64 termination_us, gint64 lease_us);
pull_status unsubscribe(const std::string &id);
// Queues an Initialized message for every current property state the pull
// point's filter takes.
pull_status synchronize(const std::string &id);

// An event from a provider.
void event_in(const event_record &e);

// Live pull points now.
size_t count();
// Removes every pull point (module unload, tests).
void clear();

// Wakes the pulls held under a pull point's id (the host's park API in the
// module, a no-op stand-in in tests).
extern void (*wake)(const char *id);

} // namespace pull_points

#endif
