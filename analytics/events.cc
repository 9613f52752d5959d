/* Rule events: the library follows the providers' RuleEvent signal on its
 * D-Bus thread, queues each event (bounded, the oldest dropped first and
 * counted in the log) and hands it to the subscribers on a delivery thread
 * of its own, so that a slow subscriber never holds up the D-Bus thread and
 * no subscriber runs under cache_mutex. */
#include "analytics.h"
#include "analytics_events.h"
#include "cache_lock.h"
#include "env_number.h"
#include "library.h"
#include "rule_provider_dbus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t DEFAULT_QUEUE = 4096;

struct event_item {
    std::string name, value;
};

// The strings are copies of its own, because the GVariant or the caller's arrays they come from
// may be gone by the time the delivery thread reads the event.
struct rule_event {
    gint32 token = 0;
    std::string rule, topic, operation, provider;
    gint64 utc_us = 0;
    std::vector<event_item> source, key, data;
};

struct subscriber_entry {
    analytics_event_cb cb;
    void *user_data;
};

/* What the delivery shares. Made once and never destroyed: the delivery
 * thread and the modules may still use it while the process exits. */
struct delivery_shared {
    /* Subscribers; held while callbacks run so that unsubscribe waits for them. */
    std::mutex subs_mutex;
    std::map<unsigned, subscriber_entry> subscribers;
    // Starts at 1, so that 0 can mean a refused subscription.
    unsigned next_id = 1;
    /* The delivery queue and its thread. */
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<rule_event> queue;
    // Zero until the first event is queued; ensure_delivery then fills it in, and later starts of
    // the thread keep the value.
    size_t queue_bound = 0;
    // Events lost since the delivery thread last looked; it takes the count and resets it under
    // queue_mutex, so each loss is logged once.
    size_t dropped = 0;
    bool stopping = false;
    // Null while no thread is running. Set and cleared under queue_mutex, but joined outside it.
    std::thread *delivery = nullptr;
    /* Descriptions of the events no provider raises (analytics_events_describe). */
    std::mutex described_mutex;
    std::vector<std::string> described;
};

delivery_shared &shared()
{
    // C++ makes the initialisation of a local static thread-safe, so whichever thread comes first
    // creates the object.
    static delivery_shared *s = new delivery_shared;
    return *s;
}

// Builds the C view of an event and calls the subscribers with it. The pointers lead into e and
// the local items vector, so a callback must copy whatever it wants to keep after it returns.
void deliver(const rule_event &e)
{
    std::vector<analytics_event_item> items;
    items.reserve(e.source.size() + e.key.size() + e.data.size());
    for (const auto *list : {&e.source, &e.key, &e.data})
        for (const event_item &i : *list)
            items.push_back({i.name.c_str(), i.value.c_str()});
    analytics_event ev;
    ev.token = e.token;
    ev.rule = e.rule.c_str();
    ev.topic = e.topic.c_str();
    ev.utc_us = e.utc_us;
    ev.operation = e.operation.c_str();
    ev.provider = e.provider.c_str();
    ev.n_source = e.source.size();
    ev.n_key = e.key.size();
    ev.n_data = e.data.size();
    // The three lists lie end to end in one array. With 2 source, 1 key and 3 data items, source
    // starts at index 0, key at 2 and data at 3. The pointers are taken only after the last
    // push_back, so no reallocation can move the array under them.
    ev.source = items.data();
    ev.key = items.data() + ev.n_source;
    ev.data = items.data() + ev.n_source + ev.n_key;
    delivery_shared &S = shared();
    // Not a recursive mutex: a callback must not subscribe or unsubscribe from inside itself, as
    // it would wait for the lock its own thread holds.
    std::lock_guard<std::mutex> g(S.subs_mutex);
    // The map is ordered by id, so the callbacks run in the order of subscription.
    for (const auto &s : S.subscribers)
        s.second.cb(&ev, s.second.user_data);
}

void delivery_loop()
{
    delivery_shared &S = shared();
    std::unique_lock<std::mutex> lock(S.queue_mutex);
    for (;;) {
        // The predicate is checked before sleeping, so an event queued before the thread got here
        // is not missed, and a spurious wakeup goes back to waiting.
        S.queue_cv.wait(lock, [&] {
            return S.stopping || !S.queue.empty();
        });
        // Tested before the queue is touched, since a stop empties the queue and front() would
        // then have nothing to return.
        if (S.stopping)
            return;
        rule_event e = std::move(S.queue.front());
        S.queue.pop_front();
        size_t lost = S.dropped;
        S.dropped = 0;
        // Released for the logging and the callbacks, so that the D-Bus thread can go on queueing
        // and a callback may itself publish an event.
        lock.unlock();
        if (lost)
            g_warning("%zu rule event(s) dropped: the subscribers fell behind", lost);
        deliver(e);
        lock.lock();
    }
}

/* Starts the delivery thread if it is not running (queue_mutex held). */
void ensure_delivery()
{
    delivery_shared &S = shared();
    if (S.delivery)
        return;
    if (!S.queue_bound)
        S.queue_bound = size_t(env_number("ANALYTICS_EVENT_QUEUE", DEFAULT_QUEUE, 1, 1000000));
    // Cleared before the thread starts: after an earlier stop the flag is still true, and the new
    // loop would return at once.
    S.stopping = false;
    S.delivery = new std::thread(delivery_loop);
}

// Appends the name and value pairs of an a(ss) array to out. The & in the format borrows the
// strings from the array, so they are not freed here; push_back copies them.
void read_items(GVariant *array, std::vector<event_item> *out)
{
    GVariantIter iter;
    const char *n, *v;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "(&s&s)", &n, &v))
        out->push_back({n, v});
}

// The empty string is accepted too: it marks a plain event, as opposed to one about the state of a
// property.
bool known_operation(const char *op)
{
    return !*op || !strcmp(op, "Initialized") || !strcmp(op, "Changed") || !strcmp(op, "Deleted");
}

struct follow_data {
    analytics_provider_known known;
};

// Reads one event tuple (the RuleEvent arguments); false when it is unusable.
bool read_event(GVariant *tuple, const std::string &provider, rule_event *e)
{
    const char *rule, *topic, *op;
    GVariant *src, *key, *dat;
    // The format must match the type of the tuple, which both callers ensure beforehand:
    // on_rule_event by its type check, on_properties through the reply type given with the call.
    // The & strings point into the tuple, while each @ value is a new reference.
    g_variant_get(tuple, "(i&s&sx&s@a(ss)@a(ss)@a(ss))", &e->token, &rule, &topic, &e->utc_us, &op, &src, &key,
                  &dat);
    // Holds the three references until the function returns, whichever way it does.
    gvariant_ptr items[] = {gvariant_ptr(src), gvariant_ptr(key), gvariant_ptr(dat)};
    e->rule = rule;
    e->topic = topic;
    e->operation = op;
    e->provider = provider;
    read_items(src, &e->source);
    read_items(key, &e->key);
    read_items(dat, &e->data);
    if (!*rule || !*topic || !known_operation(op)) {
        g_warning("rule provider %s: rule event without rule or topic, or with operation '%s', ignored",
                  provider.c_str(), op);
        return false;
    }
    return true;
}

// Takes the event over and wakes the delivery thread, starting it with the first event. With a
// bound of 4096 and 4096 events waiting, the oldest is removed and counted, and the new one brings
// the queue back to 4096. The caller is never made to wait for room.
void queue_event(rule_event &&e)
{
    delivery_shared &S = shared();
    std::lock_guard<std::mutex> g(S.queue_mutex);
    ensure_delivery();
    if (S.queue.size() >= S.queue_bound) {
        S.queue.pop_front();
        S.dropped++;
    }
    S.queue.push_back(std::move(e));
    S.queue_cv.notify_one();
}

void on_rule_event(GDBusConnection *, const char *sender, const char *, const char *, const char *,
                   GVariant *params, gpointer data)
{
    auto *f = static_cast<follow_data *>(data);
    std::string provider;
    if (!sender || !f->known(sender, &provider))
        return; /* only the providers the library follows speak for rules */
    // Any program on the bus chooses its own signal arguments, and g_variant_get in read_event
    // requires the exact type, so a mismatch has to end here.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE(PROVIDER_RULE_EVENT_ARGS))) {
        g_warning("rule provider %s: RuleEvent of type %s ignored", provider.c_str(),
                  g_variant_get_type_string(params));
        return;
    }
    rule_event e;
    if (read_event(params, provider, &e))
        queue_event(std::move(e));
}

struct properties_call {
    std::string provider;
    std::atomic<int> *inflight;
};

void on_properties(GObject *src, GAsyncResult *res, gpointer data)
{
    // Owns the call data from here on, so it is freed on every path. The count in inflight is
    // lowered at the end for success, failure and cancellation alike.
    std::unique_ptr<properties_call> call(static_cast<properties_call *>(data));
    gerror_holder err;
    gvariant_ptr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err.e));
    if (!reply) {
        /* A provider without properties need not offer the method. */
        if (!g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
            !g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
            g_message("rule provider %s: ListProperties failed: %s", call->provider.c_str(), err.message());
    } else {
        // The reply is a tuple whose only value used here is the first, the array of event tuples.
        gvariant_ptr list(g_variant_get_child_value(reply.get(), 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, list.get());
        size_t n = 0;
        while (GVariant *next = g_variant_iter_next_value(&iter)) {
            gvariant_ptr tuple(next);
            rule_event e;
            if (read_event(tuple.get(), call->provider, &e)) {
                if (e.operation.empty()) /* a plain event is no state */
                    g_warning("rule provider %s: ListProperties gave a plain event", call->provider.c_str());
                else {
                    // Whatever operation the provider gave, a state fetched by request is handed
                    // on as Initialized.
                    e.operation = "Initialized";
                    queue_event(std::move(e));
                    n++;
                }
            }
        }
        if (n)
            g_message("rule provider %s: %zu current property state(s)", call->provider.c_str(), n);
    }
    (*call->inflight)--;
}

} // namespace

guint analytics_events_follow(GDBusConnection *conn, analytics_provider_known known)
{
    // The null sender matches signals from everyone; on_rule_event does the filtering through
    // known. GDBus runs the handler in the thread-default main context of the thread that
    // subscribes here, and the lambda frees follow_data once the subscription is gone.
    return g_dbus_connection_signal_subscribe(conn, nullptr, PROVIDER_INTERFACE, PROVIDER_RULE_EVENT,
                                              PROVIDER_OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_rule_event, new follow_data{known}, [](gpointer d) {
                                                  delete static_cast<follow_data *>(d);
                                              });
}

void analytics_events_fetch_properties(GDBusConnection *conn, const std::string &owner, const std::string &name,
                                       GCancellable *cancel, std::atomic<int> *inflight, int timeout_ms)
{
    (*inflight)++;
    // GDBus checks the reply against the given type and reports a mismatch as an error, so
    // on_properties can unpack without checking. The NO_AUTO_START flag keeps the call from
    // launching a provider that has gone away. The counter behind inflight must outlive the call,
    // because on_properties writes to it.
    g_dbus_connection_call(conn, owner.c_str(), PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE,
                           PROVIDER_LIST_PROPERTIES, nullptr, G_VARIANT_TYPE(PROVIDER_LIST_PROPERTIES_OUT),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancel, on_properties,
                           new properties_call{name, inflight});
}

void analytics_events_stop(void)
{
    delivery_shared &S = shared();
    std::thread *t;
    {
        std::lock_guard<std::mutex> g(S.queue_mutex);
        S.stopping = true;
        S.queue.clear();
        S.dropped = 0;
        // The pointer is taken out under the lock, so a second stop finds null and has nothing to
        // join.
        t = S.delivery;
        S.delivery = nullptr;
        S.queue_cv.notify_all();
    }
    if (t) {
        // Joined without queue_mutex, which the loop needs in order to wake up and see the flag. A
        // callback that is running is waited for, so stop must not be called from one.
        t->join();
        delete t;
    }
}

extern "C" {

unsigned analytics_events_subscribe(analytics_event_cb cb, void *user_data)
{
    if (!cb)
        return 0;
    delivery_shared &S = shared();
    std::lock_guard<std::mutex> g(S.subs_mutex);
    unsigned id = S.next_id++;
    // Events still in the queue reach the new subscriber as well, since the subscribers are looked
    // up at delivery.
    S.subscribers[id] = subscriber_entry{cb, user_data};
    return id;
}

void analytics_events_unsubscribe(unsigned id)
{
    delivery_shared &S = shared();
    std::lock_guard<std::mutex> g(S.subs_mutex);
    // An unknown id, 0 included, changes nothing. Once this returns the callback is not running
    // and will not be called again, so user_data may be freed.
    S.subscribers.erase(id);
}

// Queues a copy of an event the caller made up, so the caller's memory is free for reuse on
// return. Only the topic is required: other null strings become empty. A list may be null if its
// count is 0.
void analytics_events_publish(const analytics_event *event)
{
    if (!event || !event->topic)
        return;
    rule_event e;
    e.token = event->token;
    e.rule = event->rule ? event->rule : "";
    e.topic = event->topic;
    e.operation = event->operation ? event->operation : "";
    e.provider = event->provider ? event->provider : "";
    e.utc_us = event->utc_us;
    const std::pair<const analytics_event_item *, size_t> lists[] = {
        {event->source, event->n_source}, {event->key, event->n_key}, {event->data, event->n_data}};
    // Same order as lists above, since one index walks both.
    std::vector<event_item> *into[] = {&e.source, &e.key, &e.data};
    for (size_t l = 0; l < 3; l++)
        for (size_t i = 0; i < lists[l].second; i++)
            into[l]->push_back({lists[l].first[i].name ? lists[l].first[i].name : "",
                                lists[l].first[i].value ? lists[l].first[i].value : ""});
    queue_event(std::move(e));
}

void analytics_events_describe(const char *description)
{
    if (!description)
        return;
    delivery_shared &S = shared();
    std::lock_guard<std::mutex> g(S.described_mutex);
    for (const std::string &d : S.described)
        if (d == description)
            return;
    S.described.push_back(description);
}

// Returns a null-terminated array of copies, which the caller frees with g_strfreev. With no
// descriptions it is an array holding just the null, not a null pointer. The two locks are taken
// one after the other, never nested.
char **analytics_rule_descriptions(void)
{
    GPtrArray *out = g_ptr_array_new();
    {
        delivery_shared &S = shared();
        std::lock_guard<std::mutex> g(S.described_mutex);
        for (const std::string &d : S.described)
            g_ptr_array_add(out, g_strdup(d.c_str()));
    }
    {
        cache_lock lock;
        // The table may not exist, in which case only the texts given to analytics_events_describe
        // are returned.
        if (provider_hash) {
            GHashTableIter it;
            gpointer k, v;
            g_hash_table_iter_init(&it, provider_hash);
            while (g_hash_table_iter_next(&it, &k, &v)) {
                auto *p = static_cast<rule_provider *>(v);
                if (p->description)
                    g_ptr_array_add(out, g_strdup(p->description));
            }
        }
    }
    g_ptr_array_add(out, nullptr);
    // FALSE frees only the GPtrArray wrapper and returns the pointer block itself, which passes to
    // the caller.
    return reinterpret_cast<char **>(g_ptr_array_free(out, FALSE));
}

} // extern "C"
