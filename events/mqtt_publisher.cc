// The MQTT publisher (threads and lock: mqtt_publisher.h).
//
// Paho's callbacks name what they are about by a number, never a pointer:
// a connection's id (connection lost) or the session of one connection
// attempt (connected, failed, a message written or acknowledged). A
// callback for a connection that is gone, or for an attempt that is over,
// finds nothing and does nothing, so a client can be destroyed at any time.
#include "mqtt_publisher.h"

#include "env_number.h"
#include "mqtt_message.h"

#include <MQTTAsync.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Messages handed to one client and not yet written (QoS 0) or
// acknowledged (QoS 1, 2): the rest wait in the broker's queue, bounded.
constexpr size_t MAX_IN_FLIGHT = 64;
// The first wait after a failed attempt or a lost connection, and what the back-off returns to
// once a connection has succeeded.
constexpr gint64 RETRY_MIN_MS = 1000;
// At most one warning of each kind per broker in this time, in the microseconds of
// g_get_monotonic_time; used for events dropped and for events not delivered.
constexpr gint64 DROP_LOG_EVERY_US = 10 * G_USEC_PER_SEC;
constexpr int KEEPALIVE_S = 30;

// collect_locked moves OFFLINE to CONNECTING, on_connected moves that to CONNECTED, and
// offline_locked leads back to OFFLINE from either.
enum class link { OFFLINE, CONNECTING, CONNECTED };

// One queued event for one broker. The payload is shared, since the same JSON goes to each broker
// that takes the event; the topic is its own because it starts with the broker's prefix.
struct outgoing {
    std::string topic;
    std::shared_ptr<const std::string> payload;
    bool retain = false;
};

// Held by shared_ptr because the publisher thread goes on using a connection outside the lock
// after set_brokers has taken it off the list.
struct connection {
    // Stays the same through every reconnection, unlike session: the client's connection-lost
    // callback is set once, when the client is made.
    uintptr_t id = 0;
    broker_config config;
    broker_address where;
    event_filter filter;
    MQTTAsync client = nullptr; // made, used and destroyed by the publisher thread only
    link state = link::OFFLINE;
    // A new number for each attempt, so a late callback of an earlier attempt on the same client
    // no longer matches.
    uintptr_t session = 0; // of the attempt now running or connected; 0: none
    std::deque<outgoing> queue;
    // Raised in collect_locked, lowered in sent and put_back, and set to 0 when the connection
    // goes offline.
    size_t in_flight = 0;
    // Starts at 0, which is already past, so a new connection is tried on the thread's next pass.
    gint64 retry_at_us = 0; // monotonic: the next attempt while offline
    gint64 backoff_ms = RETRY_MIN_MS;
    size_t dropped = 0; // events dropped since the last drop was logged
    // 0 means nothing logged yet, so the first drop is logged at once instead of after the
    // interval.
    gint64 drop_logged_us = 0;
    size_t failed = 0; // messages the client could not send, since logged
    gint64 fail_logged_us = 0;
};

// The state shared by the callers, the publisher thread and Paho's threads. The mutex guards it,
// except that the publisher thread reads settings and uses each connection's client without it.
struct publisher {
    std::mutex mutex;
    std::condition_variable cv;
    publisher_settings settings;
    std::vector<std::shared_ptr<connection>> connections;
    std::vector<std::shared_ptr<connection>> retired; // connections gone, their clients to destroy
    // Both are raised before use, so the first number given is 1 and 0 stays free to mean none.
    uintptr_t next_id = 0, next_session = 0;
    bool running = false, stopping = false;
    std::thread thread;
};

publisher &pub()
{
    static publisher *p = new publisher; // the delivery thread may call in while the process exits
    return *p;
}

// The caller holds the mutex. A retired connection has left the list and so is not found.
std::shared_ptr<connection> by_id_locked(uintptr_t id)
{
    for (auto &c : pub().connections)
        if (c->id == id)
            return c;
    return nullptr;
}

// The caller holds the mutex. Session 0 is refused explicitly because each offline connection
// carries it, and a lookup of 0 would otherwise find the first of them.
std::shared_ptr<connection> by_session_locked(uintptr_t session)
{
    for (auto &c : pub().connections)
        if (session != 0 && c->session == session)
            return c;
    return nullptr;
}


// The one way back to OFFLINE; the caller holds the mutex and wakes the publisher thread where
// that is needed. Clearing the session makes callbacks still to come from the ended attempt miss.
void offline_locked(connection &c, const char *what, const char *why)
{
    c.state = link::OFFLINE;
    c.session = 0;
    c.in_flight = 0;
    c.retry_at_us = g_get_monotonic_time() + c.backoff_ms * 1000;
    g_warning("event broker %s: %s (%s); %zu event(s) held, next attempt in %lld ms", c.config.address.c_str(),
              what, why && *why ? why : "no reason given", c.queue.size(), (long long)c.backoff_ms);
    // Doubled after it was used, so the wait just logged is the one that applies. With
    // retry_max_ms at 30000 the waits run 1000, 2000, 4000, 8000, 16000 and then 30000 each time.
    c.backoff_ms = std::min(c.backoff_ms * 2, pub().settings.retry_max_ms);
}

// Paho's callbacks, on its threads.

int on_message_arrived(void *, char *topic, int, MQTTAsync_message *message)
{
    // The publisher subscribes to nothing; a message here is the broker's
    // mistake.
    MQTTAsync_freeMessage(&message);
    // Paho leaves freeing both the message and the topic to this callback, and the 1 returned
    // tells it the message is dealt with, so it is not delivered again.
    MQTTAsync_free(topic);
    return 1;
}

// The context is the connection's id. The state test passes over a loss reported when the
// connection is already offline or a new attempt is running, which would otherwise be broken off.
void on_connection_lost(void *context, char *cause)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    auto c = by_id_locked(uintptr_t(context));
    if (c && c->state == link::CONNECTED) {
        c->backoff_ms = RETRY_MIN_MS;
        offline_locked(*c, "connection lost", cause);
        // The thread may be waiting without a time limit; it has to wake to take the new retry
        // time into account.
        pub().cv.notify_all();
    }
}

// The session stays set after this: the messages sent on this connection carry the same number to
// their callbacks.
void on_connected(void *context, MQTTAsync_successData *)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    auto c = by_session_locked(uintptr_t(context));
    if (!c)
        return;
    c->state = link::CONNECTED;
    c->backoff_ms = RETRY_MIN_MS;
    g_message("event broker %s: connected; %zu event(s) held", c->config.address.c_str(), c->queue.size());
    // Wakes the thread to send what was queued while the broker was away; event_in does not wake
    // it for a broker that is not connected.
    pub().cv.notify_all();
}

void on_connect_failed(void *context, MQTTAsync_failureData *response)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    auto c = by_session_locked(uintptr_t(context));
    if (!c)
        return;
    // The client's own message is preferred, then the text for its code. With no response the
    // string is empty, and offline_locked logs that no reason was given.
    std::string why = response && response->message ? response->message
                      : response                    ? MQTTAsync_strerror(response->code)
                                                    : "";
    offline_locked(*c, "cannot connect", why.c_str());
    pub().cv.notify_all();
}

// Frees one place in flight for a message that was written, acknowledged or given up. A result
// from an earlier session finds no connection and so cannot lower the count of the present one.
void sent(uintptr_t session, bool ok)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    auto c = by_session_locked(session);
    if (!c)
        return;
    if (c->in_flight > 0)
        c->in_flight--;
    // A failed message is counted and not queued again. The count builds up between warnings: the
    // first failure is logged at once, later ones together after ten seconds or more.
    if (!ok) {
        c->failed++;
        gint64 now = g_get_monotonic_time();
        if (c->fail_logged_us == 0 || now - c->fail_logged_us >= DROP_LOG_EVERY_US) {
            g_warning("event broker %s: %zu event(s) not delivered", c->config.address.c_str(), c->failed);
            c->failed = 0;
            c->fail_logged_us = now;
        }
    }
    // A free place may let waiting messages go out, so the thread looks at the queues again.
    pub().cv.notify_all();
}

void on_sent(void *context, MQTTAsync_successData *)
{
    sent(uintptr_t(context), true);
}

void on_send_failed(void *context, MQTTAsync_failureData *)
{
    sent(uintptr_t(context), false);
}

// The publisher thread's steps, outside the lock.

std::string paho_uri(const broker_address &a)
{
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    // Paho has its own names for plain and TLS connections, tcp and ssl; the other schemes, such
    // as ws and wss, go through as they are.
    std::string scheme = a.scheme == "mqtt" ? "tcp" : a.scheme == "mqtts" ? "ssl" : a.scheme;
    return scheme + "://" + host + ":" + std::to_string(a.port) + a.resource;
}

// Called by Paho with the broker's address as context, set in connect. The text is printed by its
// given length and so need not end in a null character.
int ssl_error(const char *text, size_t length, void *context)
{
    g_warning("event broker %s: TLS: %.*s", static_cast<const char *>(context), int(length), text);
    return 0;
}

// Makes the client when there is none and starts a connection attempt.
void connect(const std::shared_ptr<connection> &c, uintptr_t session)
{
    // Read without the lock: start writes the settings before it creates this thread and changes
    // nothing while the thread runs.
    const publisher_settings &s = pub().settings;
    int rc = MQTTASYNC_SUCCESS;
    // A client is made once and kept for later attempts; only its failed setup or the connection's
    // retirement removes it.
    if (!c->client) {
        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
        create.MQTTVersion = MQTTVERSION_3_1_1;
        rc = MQTTAsync_createWithOptions(&c->client, paho_uri(c->where).c_str(), c->config.client_id.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
        if (rc == MQTTASYNC_SUCCESS)
            rc = MQTTAsync_setCallbacks(c->client, reinterpret_cast<void *>(c->id), on_connection_lost,
                                        on_message_arrived, nullptr);
        // A client without its callbacks must not be used. Destroying it also clears the pointer,
        // so the next attempt makes a new one.
        if (rc != MQTTASYNC_SUCCESS && c->client)
            MQTTAsync_destroy(&c->client);
    }
    if (rc == MQTTASYNC_SUCCESS) {
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        o.keepAliveInterval = KEEPALIVE_S;
        o.cleansession = 1;
        // The client's own limit is set to the same number that collect_locked keeps to.
        o.maxInflight = int(MAX_IN_FLIGHT);
        o.connectTimeout = int(s.connect_timeout_s);
        o.MQTTVersion = MQTTVERSION_3_1_1;
        o.onSuccess = on_connected;
        o.onFailure = on_connect_failed;
        // The session, not the connection's address, so a result that arrives after the connection
        // was retired is simply not found.
        o.context = reinterpret_cast<void *>(session);
        if (!c->config.user.empty())
            o.username = c->config.user.c_str();
        if (!c->config.password.empty())
            o.password = c->config.password.c_str();
        if (c->where.tls) {
            // The broker's certificate is always checked, its name too.
            ssl.trustStore = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
            ssl.enableServerCertAuth = 1;
            ssl.verify = 1;
            ssl.ssl_error_cb = ssl_error;
            // Points into the connection's own configuration, which does not change after
            // set_brokers has filled it in and lives as long as the client does.
            ssl.ssl_error_context = const_cast<char *>(c->config.address.c_str());
            o.ssl = &ssl;
        }
        rc = MQTTAsync_connect(c->client, &o);
    }
    // A refusal reported by return value has to take the connection offline here, or it would stay
    // CONNECTING and never be retried. The session is compared again because set_brokers may have
    // retired the connection while no lock was held.
    if (rc != MQTTASYNC_SUCCESS) {
        std::lock_guard<std::mutex> g(pub().mutex);
        if (c->session == session)
            offline_locked(*c, "cannot connect", MQTTAsync_strerror(rc));
    }
}

// False when the client did not take the message (the connection just
// went): the caller puts it back.
bool send(const std::shared_ptr<connection> &c, uintptr_t session, const outgoing &m)
{
    // Runs outside the lock, on the publisher thread. The payload is cast only because Paho's
    // field is not const.
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char *>(m.payload->data());
    msg.payloadlen = int(m.payload->size());
    msg.qos = c->config.qos;
    msg.retained = m.retain;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = on_sent;
    r.onFailure = on_send_failed;
    // All messages of a connection share its session as context; the callbacks only count, so they
    // need not know which message it was.
    r.context = reinterpret_cast<void *>(session);
    return MQTTAsync_sendMessage(c->client, m.topic.c_str(), &msg, &r) == MQTTASYNC_SUCCESS;
}

// Messages a client did not take, back to the front of their queue in
// their order.
void put_back(connection &c, std::vector<outgoing> &messages, size_t from)
{
    // The lock was free during sending, so event_in may have queued newer events behind these and
    // a callback may have taken the connection offline.
    std::lock_guard<std::mutex> g(pub().mutex);
    // Goes from last to first because each message is put at the front. With A, B and C in the
    // batch and B refused, C goes in first and then B, so the queue starts B, C; A was taken and
    // stays out.
    for (size_t i = messages.size(); i > from; i--) {
        c.queue.push_front(std::move(messages[i - 1]));
        if (c.in_flight > 0)
            c.in_flight--;
    }
    // Events queued in the meantime can bring the queue over its limit. What is removed is added
    // to the count that event_in logs.
    while (c.queue.size() > pub().settings.queue_length) {
        c.queue.pop_back();
        c.dropped++;
    }
}

// Takes the handle by value, so the caller has to clear its own copy. It is called without the
// mutex, which Paho's callbacks need.
void destroy(MQTTAsync client)
{
    if (MQTTAsync_isConnected(client)) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 100;
        MQTTAsync_disconnect(client, &d);
    }
    MQTTAsync_destroy(&client);
}

// What one pass found to do, carried out of the lock. Its shared pointers keep the connections
// alive until the thread is finished with them.
struct work {
    std::vector<std::shared_ptr<connection>> retired;
    std::vector<std::pair<std::shared_ptr<connection>, uintptr_t>> connects;
    struct batch {
        std::shared_ptr<connection> c;
        uintptr_t session;
        std::vector<outgoing> messages;
    };
    std::vector<batch> sends;
    bool empty() const { return retired.empty() && connects.empty() && sends.empty(); }
};

// Under the lock: what is to be done now, and when to look again.
work collect_locked(gint64 now, gint64 *wake_us)
{
    publisher &p = pub();
    work w;
    // Taken as a whole, leaving the shared list empty, so each retired client is handed over once.
    w.retired.swap(p.retired);
    *wake_us = G_MAXINT64;
    for (auto &c : p.connections) {
        if (c->state == link::OFFLINE) {
            if (c->retry_at_us <= now) {
                // Marked while the lock is still held, so the next pass cannot start a second
                // attempt while this one is running.
                c->state = link::CONNECTING;
                c->session = ++p.next_session;
                w.connects.emplace_back(c, c->session);
            } else {
                *wake_us = std::min(*wake_us, c->retry_at_us);
            }
        } else if (c->state == link::CONNECTED && !c->queue.empty() && c->in_flight < MAX_IN_FLIGHT) {
            work::batch b{c, c->session, {}};
            // Counted as in flight before they are sent, since a callback may come before send
            // returns. With 60 in flight and 10 queued, 4 are taken and 6 wait.
            while (!c->queue.empty() && c->in_flight < MAX_IN_FLIGHT) {
                b.messages.push_back(std::move(c->queue.front()));
                c->queue.pop_front();
                c->in_flight++;
            }
            w.sends.push_back(std::move(b));
        }
    }
    return w;
}

// Each round collects work under the lock and does it without the lock, as the Paho calls may take
// time and their callbacks need the mutex.
void publisher_main()
{
    publisher &p = pub();
    for (;;) {
        work w;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            gint64 wake_us = G_MAXINT64;
            for (;;) {
                // Collected anew after each wake, so a wake without cause only leads to another
                // wait.
                w = collect_locked(g_get_monotonic_time(), &wake_us);
                if (!w.empty() || p.stopping)
                    break;
                // No attempt is scheduled, so only a notify can bring new work; otherwise the wait
                // ends when the earliest retry is due.
                if (wake_us == G_MAXINT64)
                    p.cv.wait(lock);
                else
                    p.cv.wait_for(lock, std::chrono::microseconds(wake_us - g_get_monotonic_time()));
            }
            // Stopping with connections left takes two rounds: the first moves them to the retired
            // list and destroys their clients, the second finds nothing and returns here.
            if (p.stopping && w.empty() && p.connections.empty())
                return;
            if (p.stopping) {
                // Every client is destroyed before the thread ends.
                for (auto &c : p.connections)
                    w.retired.push_back(c);
                p.connections.clear();
                w.connects.clear();
                w.sends.clear();
            }
        }
        // Retired clients go first: a broker whose configuration changed gives both an old
        // connection to close and a new one to open in the same round.
        for (auto &c : w.retired)
            if (c->client) {
                destroy(c->client);
                c->client = nullptr;
            }
        for (auto &cs : w.connects)
            connect(cs.first, cs.second);
        for (auto &b : w.sends)
            for (size_t i = 0; i < b.messages.size(); i++)
                if (!send(b.c, b.session, b.messages[i])) {
                    // The refused message and those after it go back together; the other brokers'
                    // batches are still sent.
                    put_back(*b.c, b.messages, i);
                    break;
                }
    }
}

// Decides whether set_brokers keeps a connection. A difference in one of these fields means a new
// connection, and the old one's queue is dropped.
bool same(const broker_config &a, const broker_config &b)
{
    return a.address == b.address && a.topic_prefix == b.topic_prefix && a.user == b.user &&
           a.password == b.password && a.filter_text == b.filter_text && a.qos == b.qos &&
           a.client_id == b.client_id;
}

} // namespace

publisher_settings publisher_settings_from_environment()
{
    publisher_settings s;
    s.queue_length = size_t(env_number("EVENTS_BROKER_QUEUE_LENGTH", gint64(s.queue_length), 1, 1000000));
    // Seconds outside, milliseconds inside: the default 30000 is offered as 30, and a setting of
    // 60 is stored as 60000.
    s.retry_max_ms = env_number("EVENTS_BROKER_RETRY_MAX_S", s.retry_max_ms / 1000, 1, 3600) * 1000;
    s.connect_timeout_s = env_number("EVENTS_BROKER_CONNECT_TIMEOUT_S", s.connect_timeout_s, 1, 600);
    const char *ca = g_getenv("EVENTS_BROKER_CA_FILE");
    if (ca)
        s.ca_file = ca;
    return s;
}

namespace mqtt_publisher {

// A second call while the thread runs changes nothing, not even the settings.
void start(const publisher_settings &settings)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    if (pub().running)
        return;
    // OpenSSL (for mqtts and wss) would clean itself up at exit, before
    // the module's destructor stops this thread and Paho's: it is left to
    // the process's end instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    pub().settings = settings;
    pub().stopping = false;
    pub().running = true;
    pub().thread = std::thread(publisher_main);
}

void stop()
{
    {
        std::lock_guard<std::mutex> g(pub().mutex);
        if (!pub().running)
            return;
        pub().stopping = true;
        pub().cv.notify_all();
    }
    // Joined without the lock, which the thread needs to see that it should stop and to empty the
    // connection list.
    pub().thread.join();
    std::lock_guard<std::mutex> g(pub().mutex);
    // Cleared only after the join, so a start in the meantime does nothing instead of making a
    // second thread.
    pub().running = false;
    pub().stopping = false;
}

// Builds the new list beside the old one. An unchanged broker keeps its connection object, and
// with it the client, session and queued events.
void set_brokers(const std::vector<broker_config> &brokers)
{
    publisher &p = pub();
    std::lock_guard<std::mutex> g(p.mutex);
    std::vector<std::shared_ptr<connection>> next;
    for (const broker_config &b : brokers) {
        std::shared_ptr<connection> kept;
        for (auto &c : p.connections)
            if (same(c->config, b))
                kept = c;
        if (kept) {
            next.push_back(kept);
            continue;
        }
        auto c = std::make_shared<connection>();
        std::string why;
        // The address is parsed first, and a broker without filter text keeps an empty filter. A
        // failure of either leaves out this broker only.
        if (parse_broker_address(b.address, &c->where, &why) != broker_refusal::NONE ||
            (!b.filter_text.empty() &&
             parse_filter(b.filter_text.c_str(), &c->filter, &why) != filter_fault::NONE)) {
            g_warning("event broker %s: left out: %s", b.address.c_str(), why.c_str()); // the store checked it
            continue;
        }
        c->id = ++p.next_id;
        c->config = b;
        next.push_back(c);
        g_message("event broker %s: publishing with topic prefix %s, QoS %d", b.address.c_str(),
                  b.topic_prefix.c_str(), b.qos);
    }
    for (auto &c : p.connections) {
        bool kept = false;
        for (auto &n : next)
            kept = kept || n == c;
        if (kept)
            continue;
        c->session = 0; // its callbacks find nothing from now on
        // Handed to the publisher thread, as only that thread may destroy a client.
        p.retired.push_back(c);
        g_message("event broker %s: closed; %zu event(s) held dropped", c->config.address.c_str(),
                  c->queue.size());
    }
    p.connections = std::move(next);
    p.cv.notify_all();
}

void event_in(const event_record &e)
{
    publisher &p = pub();
    // Parsed before the lock is taken, as it does not depend on the brokers.
    parsed_topic topic = parse_topic(e.topic);
    std::shared_ptr<message_document> doc;
    std::shared_ptr<const std::string> payload;
    std::lock_guard<std::mutex> g(p.mutex);
    bool queued = false;
    gint64 now = g_get_monotonic_time();
    for (auto &c : p.connections) {
        if (!topic_matches(c->filter, topic))
            continue;
        if (!c->filter.contents.empty()) {
            // Built when the first filter on contents needs it and then reused, so an event that
            // no such filter looks at is never turned into a document.
            if (!doc)
                doc = message_doc(e);
            if (!content_matches(c->filter, doc.get()))
                continue;
        }
        // Made at most once per event, and not at all when no broker takes it.
        if (!payload)
            payload = std::make_shared<const std::string>(mqtt_payload(e));
        // Makes room before adding: with a limit of 1000, the event after the thousandth pushes
        // out the oldest.
        if (c->queue.size() >= p.settings.queue_length) {
            c->queue.pop_front();
            c->dropped++;
        }
        // Tested for each event the broker takes, so drops counted within the ten seconds are
        // logged with a later event even if that one drops nothing.
        if (c->dropped && (c->drop_logged_us == 0 || now - c->drop_logged_us >= DROP_LOG_EVERY_US)) {
            g_warning("event broker %s: queue full (%zu events), %zu oldest event(s) dropped",
                      c->config.address.c_str(), p.settings.queue_length, c->dropped);
            c->dropped = 0;
            c->drop_logged_us = now;
        }
        // A non-empty operation marks a property event, the kind the broker is asked to retain.
        c->queue.push_back({mqtt_topic(c->config.topic_prefix, e), payload, !e.operation.empty()});
        // Only a connected broker can use the event now; for the others on_connected wakes the
        // thread later.
        queued = queued || c->state == link::CONNECTED;
    }
    if (queued)
        p.cv.notify_all();
}

// Gives the state of the first connection with this address; an address not listed counts as
// offline.
std::string status(const std::string &address)
{
    std::lock_guard<std::mutex> g(pub().mutex);
    for (auto &c : pub().connections)
        if (c->config.address == address)
            return c->state == link::CONNECTED    ? "Connected"
                   : c->state == link::CONNECTING ? "Connecting"
                                                  : "Offline";
    return "Offline";
}

} // namespace mqtt_publisher
