// The subscription store (pull_points.h): pull points and push
// subscriptions, their queues, lifetimes and owners' shares, and the rule
// events coming in. Every call takes store_mutex (the *_locked ones expect
// it held).
#include "pull_points.h"
#include "event_messages.h"

#include "env_number.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace pull_points {

// Both hooks are called with store_mutex held, so a hook must not call anything that locks it
// again. The id handed to wake points into the pull point, which may go away once the lock is
// released, so a hook that keeps the id has to copy it.
void (*wake)(const char *id) = nullptr;
void (*wake_sender)() = nullptr;

namespace {

// Drops between two warnings are added up in pull_point::dropped and reported together.
constexpr gint64 DROP_LOG_EVERY_US = 10 * G_USEC_PER_SEC;


// The last state of every property, by topic, Source and Key.
struct property_state {
    event_record event;
    parsed_topic topic;
};

// The store. Made once and never destroyed: the analytics library's delivery
// thread may still hand an event in while the process exits.
struct pull_store {
    std::mutex mutex;
    pull_settings settings;
    // Shared ownership lets a holder go on using a subscription that has left the map; its closed
    // flag tells the holder that it ended.
    std::map<std::string, std::shared_ptr<pull_point>> points;
    // Keyed by property_key(). An entry stays until its Deleted event arrives or clear() runs.
    std::map<std::string, property_state> properties;
};

pull_store &store()
{
    static pull_store *s = new pull_store;
    return *s;
}

// Joins the topic, the Source items and the Key items with control characters: topic T with Source
// a=1 gives T, 0x1f, a, 0x1e, 1. Items are taken in the order given, so a provider has to keep
// that order for its events to meet the same entry.
std::string property_key(const event_record &e)
{
    std::string k = e.topic;
    for (const auto *list : {&e.source, &e.key})
        for (const event_item &i : *list)
            k += "\x1f" + i.name + "\x1e" + i.value;
    return k;
}

std::string new_id()
{
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may return fewer bytes than asked for, so the loop continues at raw + got
        // until all 16 are there.
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0)
            abort(); /* no randomness: no unguessable address either */
        got += size_t(n);
    }
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string id;
    // High half first, two digits a byte: 0xa7 becomes "a7", and the id is 32 digits long.
    for (unsigned char c : raw) {
        id += HEX_DIGITS[c >> 4];
        id += HEX_DIGITS[c & 15];
    }
    return id;
}

// Log lines carry 8 of the id's 32 digits, so the whole id cannot be read from them.
std::string short_id(const std::string &id)
{
    return id.substr(0, 8);
}

const char *kind(const pull_point &p)
{
    return p.push ? "push subscription" : "pull point";
}

// The local shared_ptr is taken first: erase() may drop the last other reference, and the wake-up
// and the log line still need the object. The iterator is invalid afterwards, so callers must not
// use it again.
void close_it_locked(std::map<std::string, std::shared_ptr<pull_point>>::iterator it, const char *why)
{
    std::shared_ptr<pull_point> p = it->second;
    p->closed = true;
    p->cv.notify_all();
    store().points.erase(it);
    if (p->push) {
        if (wake_sender)
            wake_sender(); // it abandons a Notify under way
    } else if (wake) {
        wake(p->id.c_str());
    }
    g_message("%s %s... %s; %zu subscriptions left", kind(*p), short_id(p->id).c_str(), why,
              store().points.size());
}

// No timer runs here: a subscription past its time stays in the map until one of the calls that
// sweep comes along. The next iterator is taken before closing, because erasing from a map
// invalidates just the erased element's iterator.
void expire_locked(gint64 now)
{
    for (auto it = store().points.begin(); it != store().points.end();) {
        auto next = std::next(it);
        if (it->second->termination_us <= now)
            close_it_locked(it, "expired");
        it = next;
    }
}

// The queue must not be empty. queued_bytes has to stay the sum of the queued messages' sizes, so
// it is lowered before the message goes.
void drop_oldest_locked(pull_point &p)
{
    p.queued_bytes -= p.queue.front()->size();
    p.queue.pop_front();
    p.dropped++;
}

// Makes room first, then appends. With the default bound of 262144 bytes and three queued messages
// of 80000, a new one of 50000 would make 290000; one drop leaves 160000, and 210000 fits. It
// wakes nobody, so callers follow it with notify_locked where someone may be waiting.
void push_locked(pull_point &p, std::shared_ptr<const std::string> message, gint64 now)
{
    const pull_settings &s = store().settings;
    // A message larger than the whole bound is kept alone: a subscriber
    // still learns of the event.
    while (!p.queue.empty() &&
           (p.queue.size() >= s.queue_length || p.queued_bytes + message->size() > s.queue_bytes))
        drop_oldest_locked(p);
    // The first drop is logged at once, as drop_logged_us is still 0. Later ones wait for the
    // interval to pass and are then reported by the next push, even one that drops nothing itself.
    if (p.dropped && (p.drop_logged_us == 0 || now - p.drop_logged_us >= DROP_LOG_EVERY_US)) {
        g_warning("%s %s...: queue full (%zu messages, %zu bytes at most), %zu oldest message(s) dropped",
                  kind(p), short_id(p.id).c_str(), s.queue_length, s.queue_bytes, p.dropped);
        p.dropped = 0;
        p.drop_logged_us = now;
    }
    // The size is read before the pointer is moved into the queue.
    p.queued_bytes += message->size();
    p.queue.push_back(std::move(message));
}

// A subscription has new messages: its held pulls, or the push sender.
void notify_locked(pull_point &p)
{
    p.cv.notify_all();
    if (p.push) {
        if (wake_sender)
            wake_sender();
    } else if (wake) {
        wake(p.id.c_str());
    }
}

// event_in builds doc before asking about a filter with contents. For a filter without contents,
// doc may be null or left from an earlier subscription in the loop.
bool takes(const pull_point &p, const event_record &e, const parsed_topic &t, const message_document *doc)
{
    if (p.changed_only && (e.operation == "Initialized" || e.operation == "Deleted"))
        return false;
    return topic_matches(p.filter, t) && content_matches(p.filter, doc);
}

// Works on a copy of each stored event, so the store keeps the original time and operation.
// Messages are queued in key order; when more match than the queue holds, the earlier ones are
// dropped.
void initialize_locked(pull_point &p, gint64 now)
{
    for (const auto &entry : store().properties) {
        event_record e = entry.second.event;
        e.utc_us = g_get_real_time();
        e.operation = "Initialized";
        auto doc = p.filter.contents.empty() ? nullptr : message_doc(e);
        if (topic_matches(p.filter, entry.second.topic) && (!doc || content_matches(p.filter, doc.get())))
            push_locked(p, std::make_shared<const std::string>(notification_xml(e)), now);
    }
}

} // namespace

// A smaller queue bound does not trim existing queues at once; push_locked does that when the next
// message comes in.
void configure(const pull_settings &s)
{
    std::lock_guard<std::mutex> g(store().mutex);
    store().settings = s;
}

const pull_settings &settings()
{
    return store().settings;
}

std::mutex &store_mutex()
{
    return store().mutex;
}

std::shared_ptr<pull_point> find_locked(const std::string &id)
{
    expire_locked(g_get_real_time());
    auto it = store().points.find(id);
    return it == store().points.end() ? nullptr : it->second;
}

// A limit of 0 or less takes nothing, but a pull point's termination time is still renewed.
std::vector<std::shared_ptr<const std::string>> take_locked(pull_point &p, int limit)
{
    std::vector<std::shared_ptr<const std::string>> out;
    while (!p.queue.empty() && int(out.size()) < limit) {
        p.queued_bytes -= p.queue.front()->size();
        out.push_back(std::move(p.queue.front()));
        p.queue.pop_front();
    }
    // A pull can extend the time but not shorten it: with an hour left and a lease of ten minutes,
    // the hour stands. Taking messages for a push subscription does not keep it alive; it has to
    // be renewed.
    if (!p.push) {
        gint64 renewed = g_get_real_time() + p.lease_us;
        if (renewed > p.termination_us)
            p.termination_us = renewed;
    }
    return out;
}

bool close_locked(const std::string &id, const char *why)
{
    auto it = store().points.find(id);
    if (it == store().points.end())
        return false;
    close_it_locked(it, why);
    return true;
}

// Returns a copy of the pointers, so the caller may close subscriptions while it walks the list.
std::vector<std::shared_ptr<pull_point>> push_subscriptions_locked()
{
    expire_locked(g_get_real_time());
    std::vector<std::shared_ptr<pull_point>> out;
    for (const auto &entry : store().points)
        if (entry.second->push)
            out.push_back(entry.second);
    return out;
}

// With the defaults a user gets 64 * 25 / 100 = 16 pull points and 4 push subscriptions. A small
// total can round down to 0 (2 * 25 / 100), which is raised to 1.
size_t share_of(const subscription_owner &owner, bool push)
{
    const pull_settings &s = store().settings;
    size_t total = push ? s.max_push_subscriptions : s.max_pull_points;
    if (owner.administrator)
        return total;
    size_t share = total * s.user_share_percent / 100;
    return share ? share : 1;
}

// Counting and inserting happen under one hold of the lock, so two callers cannot both take the
// last place. Expired subscriptions are removed first and do not count. Callers with an empty user
// name are counted together as one user.
pull_status create(event_filter filter, bool changed_only, gint64 termination_us, gint64 lease_us,
                   std::string *id, const subscription_owner &owner, const std::string &consumer,
                   const std::string &manager_base)
{
    std::lock_guard<std::mutex> g(store().mutex);
    gint64 now = g_get_real_time();
    expire_locked(now);
    const pull_settings &s = store().settings;
    bool push = !consumer.empty();
    size_t of_kind = 0, owned = 0;
    for (const auto &entry : store().points) {
        const pull_point &p = *entry.second;
        if (bool(p.push) != push)
            continue;
        of_kind++;
        if (p.owner.user == owner.user)
            owned++;
    }
    size_t total = push ? s.max_push_subscriptions : s.max_pull_points;
    // The last few of each kind are kept for Administrators.
    size_t open = owner.administrator || total <= s.administrator_reserve ? total
                                                                          : total - s.administrator_reserve;
    if (of_kind >= open)
        return pull_status::TOO_MANY;
    if (owned >= share_of(owner, push))
        return pull_status::OVER_SHARE;
    auto p = std::make_shared<pull_point>();
    p->id = new_id();
    p->filter = std::move(filter);
    p->owner = owner;
    if (push) {
        p->push.reset(new push_state);
        p->push->consumer = consumer;
        p->push->manager = manager_base + p->id;
    }
    p->changed_only = changed_only;
    p->termination_us = termination_us;
    p->lease_us = lease_us;
    // The current states are queued before the subscription enters the map, so they come ahead of
    // later events.
    if (!changed_only)
        initialize_locked(*p, now);
    store().points[p->id] = p;
    *id = p->id;
    g_message("%s %s... created for %s; %zu subscriptions live", kind(*p), short_id(p->id).c_str(),
              owner.user.empty() ? "an anonymous caller" : owner.user.c_str(), store().points.size());
    // The sender finds its work through the map, so it is woken after the insert. A new pull point
    // needs no wake-up, since its id has not been handed out yet.
    if (push && !p->queue.empty())
        notify_locked(*p);
    return pull_status::OK;
}

// Sets the time outright, so unlike a pull it can also shorten it. An expired subscription is
// removed by find_locked and cannot be revived.
pull_status renew(const std::string &id, gint64 termination_us, gint64 lease_us)
{
    std::lock_guard<std::mutex> g(store().mutex);
    auto p = find_locked(id);
    if (!p)
        return pull_status::UNKNOWN;
    p->termination_us = termination_us;
    p->lease_us = lease_us;
    return pull_status::OK;
}

pull_status unsubscribe(const std::string &id)
{
    std::lock_guard<std::mutex> g(store().mutex);
    expire_locked(g_get_real_time());
    auto it = store().points.find(id);
    if (it == store().points.end())
        return pull_status::UNKNOWN;
    close_it_locked(it, "unsubscribed");
    return pull_status::OK;
}

pull_status synchronize(const std::string &id)
{
    std::lock_guard<std::mutex> g(store().mutex);
    auto p = find_locked(id);
    if (!p)
        return pull_status::UNKNOWN;
    initialize_locked(*p, g_get_real_time());
    if (!p->queue.empty())
        notify_locked(*p);
    return pull_status::OK;
}

// Updates the property store first, then offers the event to the subscriptions, so the corrected
// operation is what filters and messages see. A first message called Changed goes out as
// Initialized, and changed_only subscriptions skip it; the next Changed reaches them.
event_record event_in(event_record e)
{
    parsed_topic topic = parse_topic(e.topic);
    std::shared_ptr<const std::string> message;
    std::shared_ptr<message_document> doc;
    std::lock_guard<std::mutex> g(store().mutex);
    gint64 now = g_get_real_time();
    // An event without an operation is not a property: it is delivered but leaves no state behind.
    if (!e.operation.empty()) {
        std::string key = property_key(e);
        auto known = store().properties.find(key);
        if (e.operation == "Deleted") {
            if (known != store().properties.end())
                store().properties.erase(known);
        } else {
            // An instance begins with Initialized, whatever the provider
            // called its first message.
            if (known == store().properties.end())
                e.operation = "Initialized";
            store().properties[key] = property_state{e, topic};
        }
    }
    expire_locked(now);
    for (auto &entry : store().points) {
        pull_point &p = *entry.second;
        // The document and the message text are made when first needed and then reused; the queues
        // share one string.
        if (!p.filter.contents.empty() && !doc)
            doc = message_doc(e);
        if (!takes(p, e, topic, doc.get()))
            continue;
        if (!message)
            message = std::make_shared<const std::string>(notification_xml(e));
        push_locked(p, message, now);
        notify_locked(p);
    }
    return e;
}

size_t count()
{
    std::lock_guard<std::mutex> g(store().mutex);
    return store().points.size();
}

void clear()
{
    std::lock_guard<std::mutex> g(store().mutex);
    // Closing erases the element, so begin() is read afresh each time.
    while (!store().points.empty())
        close_it_locked(store().points.begin(), "closed");
    store().properties.clear();
}

} // namespace pull_points

// The values in the fresh struct serve as fallbacks. Lease and timeout variables are in seconds
// and stored in milliseconds.
pull_settings pull_settings_from_environment()
{
    pull_settings s;
    s.max_pull_points = size_t(env_number("EVENTS_MAX_PULL_POINTS", gint64(s.max_pull_points), 1, 100000));
    s.max_push_subscriptions =
        size_t(env_number("EVENTS_MAX_PUSH_SUBSCRIPTIONS", gint64(s.max_push_subscriptions), 0, 10000));
    s.user_share_percent = size_t(env_number("EVENTS_USER_SHARE_PERCENT", gint64(s.user_share_percent), 1, 100));
    s.administrator_reserve =
        size_t(env_number("EVENTS_ADMINISTRATOR_RESERVE", gint64(s.administrator_reserve), 0, 10000));
    s.queue_length = size_t(env_number("EVENTS_QUEUE_LENGTH", gint64(s.queue_length), 1, 100000));
    s.queue_bytes = size_t(env_number("EVENTS_QUEUE_BYTES", gint64(s.queue_bytes), 1024, 64 * 1024 * 1024));
    s.default_lease_ms = env_number("EVENTS_DEFAULT_TERMINATION_S", s.default_lease_ms / 1000, 1, 86400) * 1000;
    s.max_lease_ms = env_number("EVENTS_MAX_TERMINATION_S", s.max_lease_ms / 1000, 1, 86400 * 30) * 1000;
    s.max_timeout_ms = env_number("EVENTS_MAX_PULL_TIMEOUT_S", s.max_timeout_ms / 1000, 1, 3600) * 1000;
    s.max_messages = int(env_number("EVENTS_MAX_MESSAGE_LIMIT", s.max_messages, 1, 10000));
    // A default of 600 s with a maximum set to 300 s becomes 300 s.
    if (s.default_lease_ms > s.max_lease_ms)
        s.default_lease_ms = s.max_lease_ms;
    return s;
}
