// The push sender (push.h). One thread runs every transfer with libcurl's
// multi interface: it takes a batch of each due push subscription's messages
// under store_mutex (pull_points.h), then posts them without the lock, each
// transfer bounded by its connect and send timeouts. A failed batch is sent
// again after a growing pause (1 s doubling to 30 s); a consumer failing for
// give_up_ms ends its subscription. The store wakes the thread
// (curl_multi_wakeup) when a push subscription gets messages or ends.
//
// A Notify goes only to an http:// consumer; the address curl connects to
// must be in the allowed networks (checked on the socket curl opens, so a
// host name cannot lead elsewhere); no redirect is followed, no proxy of the
// environment is used, and no credentials of the device are sent.
#include "push.h"

#include "env_number.h"
#include "log_limited.h"
#include "onvif_names.h"
#include "pull_points.h"
#include "xml_escape.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace push {
namespace {

constexpr gint64 FIRST_PAUSE_US = G_USEC_PER_SEC;
constexpr gint64 LONGEST_PAUSE_US = 30 * G_USEC_PER_SEC;
constexpr char NOTIFY_ACTION[] = "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify";

// An address as 16 bytes (IPv4 as an IPv4-mapped IPv6 address).
struct address16 {
    unsigned char b[16];
};

struct network {
    address16 base;
    int bits = 0; // of the 128
    bool allow = true;
};

bool parse_address(const std::string &text, address16 *out)
{
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        memset(out->b, 0, 10);
        out->b[10] = out->b[11] = 0xff;
        memcpy(out->b + 12, &v4, 4);
        return true;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        memcpy(out->b, &v6, 16);
        return true;
    }
    return false;
}

bool is_v4(const address16 &a)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.b, mapped, 12) == 0;
}

// Splits at spaces, commas and tabs and skips the empty pieces between neighbouring separators. A
// leading ! makes the entry a refusal. It stops at the first bad entry with *out partly filled, so
// the caller must not use the list after a false return.
bool parse_networks(const std::string &text, std::vector<network> *out, std::string *error)
{
    out->clear();
    gchar **parts = g_strsplit_set(text.c_str(), " ,\t", -1);
    bool ok = true;
    for (gchar **p = parts; *p && ok; p++) {
        std::string item = *p;
        if (item.empty())
            continue;
        network n;
        if (item[0] == '!') {
            n.allow = false;
            item.erase(0, 1);
        }
        size_t slash = item.find('/');
        std::string addr = item.substr(0, slash);
        char *end = nullptr;
        // Without a slash, bits is -1 and end stays null, and the test below refuses the entry.
        // Text after the digits is refused because end then does not point at the terminator.
        long bits = slash == std::string::npos ? -1 : strtol(item.c_str() + slash + 1, &end, 10);
        ok = parse_address(addr, &n.base) && slash != std::string::npos && end && !*end && bits >= 0;
        if (ok) {
            long most = is_v4(n.base) && addr.find(':') == std::string::npos ? 32 : 128;
            ok = bits <= most;
            n.bits = int(most == 32 ? bits + 96 : bits);
        }
        if (!ok)
            *error = "network '" + std::string(*p) + "' is not ADDRESS/BITS";
        else
            out->push_back(n);
    }
    g_strfreev(parts);
    return ok;
}

bool within(const address16 &a, const network &n)
{
    int full = n.bits / 8, rest = n.bits % 8;
    if (memcmp(a.b, n.base.b, size_t(full)) != 0)
        return false;
    // A 128-bit prefix ends here with full at 16; going on would read past the end of the array.
    if (!rest)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.b[full] & mask) == (n.base.b[full] & mask);
}

// The sender's shared state. Made once and never destroyed: the store may
// wake it while the process exits.
struct sender_shared {
    // start() takes this while holding store_mutex, so code that holds this one must not then take
    // store_mutex, or the two could deadlock.
    std::mutex mutex; // the settings and the thread's handles (a leaf lock)
    push_settings settings;
    std::vector<network> networks;
    CURLM *multi = nullptr;
    std::thread *thread = nullptr;
    bool stopping = false;
};

sender_shared &shared()
{
    static sender_shared *s = new sender_shared;
    return *s;
}

bool allowed(const address16 &a)
{
    std::lock_guard<std::mutex> g(shared().mutex);
    const network *best = nullptr;
    for (const network &n : shared().networks)
        if (within(a, n) && (!best || n.bits >= best->bits))
            best = &n;
    return best && best->allow;
}

void wake_thread()
{
    // curl_multi_wakeup may be called from any thread; the handle lives as
    // long as the thread runs, and the store calls this under its lock,
    // which stop() takes before the handle goes.
    if (CURLM *m = shared().multi)
        curl_multi_wakeup(m);
}

// One Notify under way.
struct transfer {
    // Keeps the subscription alive after the store has let it go, so its closed flag can still be
    // read.
    std::shared_ptr<pull_point> subscription;
    // curl sends straight from this string, as CURLOPT_POSTFIELDS does not copy, so it must stay
    // unchanged while the transfer runs.
    std::string body;
    std::string consumer;
    std::string consumer_shown; // for the log
    CURL *easy = nullptr;
    struct curl_slist *headers = nullptr;
    // The easy handle refers to the headers and the body, so it goes first. It must be out of the
    // multi handle by then. curl_slist_free_all accepts null.
    ~transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// Refuses to open a socket to an address the networks do not allow.
curl_socket_t open_socket(void *, curlsocktype purpose, struct curl_sockaddr *a)
{
    address16 addr;
    bool known = false;
    if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&a->addr);
        memset(addr.b, 0, 10);
        addr.b[10] = addr.b[11] = 0xff;
        memcpy(addr.b + 12, &sin->sin_addr, 4);
        known = true;
    } else if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET6) {
        memcpy(addr.b, &reinterpret_cast<const struct sockaddr_in6 *>(&a->addr)->sin6_addr, 16);
        known = true;
    }
    // CURL_SOCKET_BAD makes curl treat the address as one it cannot connect to, and the delivery
    // is then handled like any other failed attempt.
    if (!known || !allowed(addr))
        return CURL_SOCKET_BAD;
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The full size has to be returned, since curl fails a transfer whose callback takes less. Without
// a callback curl would write the answer to standard output.
size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// Puts the whole batch into one envelope; the caller holds store_mutex, which guards the batch.
// The reference begins with the same opening tag that it replaces in the message, so the
// subscription's address becomes the first child. A message that does not begin with exactly that
// tag goes in unchanged.
std::string notify_body(const push_state &ps)
{
    std::string reference = "<wsnt:NotificationMessage><wsnt:SubscriptionReference><wsa:Address>";
    reference += markup_escaped(ps.manager) + "</wsa:Address></wsnt:SubscriptionReference>";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
                       " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
                       " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
                       " xmlns:tt=\"" TT_NAMESPACE "\""
                       " xmlns:tns1=\"" TEV_TOPICS_NAMESPACE "\"><env:Header><wsa:Action>";
    body += std::string(NOTIFY_ACTION) + "</wsa:Action><wsa:To>" + markup_escaped(ps.consumer) +
            "</wsa:To></env:Header><env:Body><wsnt:Notify>";
    static const std::string open = "<wsnt:NotificationMessage>";
    for (const auto &m : ps.batch) {
        // Each message says which subscription it came through.
        body += g_str_has_prefix(m->c_str(), open.c_str()) ? reference + m->substr(open.size()) : *m;
    }
    return body + "</wsnt:Notify></env:Body></env:Envelope>";
}

// Runs under store_mutex and copies what the transfer needs, so the sending itself can go on
// without the lock. The transfer lives on the heap, so the pointers curl gets stay valid when the
// unique_ptr moves into the running map. On a null return nothing has been sent and the batch is
// untouched.
std::unique_ptr<transfer> start_transfer(const std::shared_ptr<pull_point> &p, const push_settings &s)
{
    auto t = std::make_unique<transfer>();
    t->subscription = p;
    t->consumer = p->push->consumer;
    t->consumer_shown = shown(t->consumer);
    t->body = notify_body(*p->push);
    t->easy = curl_easy_init();
    if (!t->easy)
        return nullptr;
    t->headers = curl_slist_append(t->headers, (std::string("Content-Type: application/soap+xml; charset=utf-8; "
                                                            "action=\"") +
                                                NOTIFY_ACTION + "\"")
                                                   .c_str());
    // A header name without a value removes that header. Otherwise curl may send Expect:
    // 100-continue with a larger body and wait for the consumer's go-ahead.
    t->headers = curl_slist_append(t->headers, "Expect:");
    CURL *e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->consumer.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect answer therefore counts as a failed delivery in sender_loop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, ""); // no proxy of the environment
    // Keeps curl from using signals for its timeouts, which would not work in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout_ms));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(s.send_timeout_ms));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(t->body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    return t;
}

std::string short_id(const std::string &id)
{
    return id.substr(0, 8);
}

// A transfer ended (under store_mutex): the batch is done, or it waits for
// its next attempt, or the subscription ends.
void finished_locked(transfer &t, bool ok, const std::string &failure, const push_settings &s)
{
    pull_point &p = *t.subscription;
    push_state &ps = *p.push;
    ps.sending = false;
    // The subscription can end between the sender's last sweep and this result; its state no
    // longer matters then.
    if (p.closed)
        return;
    gint64 now = g_get_monotonic_time();
    if (ok) {
        if (ps.failures)
            g_message("push subscription %s...: its consumer takes Notify again", short_id(p.id).c_str());
        ps.batch.clear();
        ps.failures = 0;
        ps.failing_since_us = 0;
        ps.retry_at_us = 0;
        return;
    }
    // Set by the first failure of a run and cleared by a success, so give_up_ms measures unbroken
    // failure time, not a number of attempts.
    if (!ps.failing_since_us)
        ps.failing_since_us = now;
    ps.failures++;
    LOG_LIMITED(G_LOG_LEVEL_WARNING, "failed Notify deliveries", t.consumer_shown.c_str(),
                "push subscription %s...: Notify to %s failed (%s), attempt %d", short_id(p.id).c_str(),
                t.consumer_shown.c_str(), failure.c_str(), ps.failures);
    // Checked after a failed attempt, so the end comes with the first failure at or past the
    // limit, not on the exact moment. The transfer still holds the subscription, so p stays valid
    // after it leaves the store.
    if (now - ps.failing_since_us >= s.give_up_ms * 1000) {
        std::string why = "ended: its consumer failed for " + std::to_string(s.give_up_ms / 1000) + " s";
        pull_points::close_locked(p.id, why.c_str());
        return;
    }
    // Failures 1 to 5 give pauses of 1, 2, 4, 8 and 16 s; from the sixth on the shift stays at 5,
    // and its 32 s are cut to 30. Limiting the shift also keeps a long run of failures from
    // overflowing the value.
    gint64 pause = FIRST_PAUSE_US << std::min(ps.failures - 1, 5);
    ps.retry_at_us = now + std::min(pause, LONGEST_PAUSE_US);
}

// Body of the sender thread. While it runs, other threads touch the multi handle through
// curl_multi_wakeup alone, as curl's other multi calls must not be made on it concurrently. The
// settings are copied once per pass, so a new configuration applies from the next pass and running
// transfers keep their timeouts.
void sender_loop(CURLM *multi)
{
    // Owns the transfers under way, keyed by easy handle because that is what curl names when one
    // finishes.
    std::map<CURL *, std::unique_ptr<transfer>> running;
    for (;;) {
        push_settings s;
        {
            std::lock_guard<std::mutex> g(shared().mutex);
            if (shared().stopping)
                break;
            s = shared().settings;
        }
        // The longest sleep when no retry is due; a wake-up or activity on a transfer's socket
        // ends it sooner.
        gint64 wait_us = 1000 * G_USEC_PER_SEC;
        {
            std::lock_guard<std::mutex> g(pull_points::store_mutex());
            // Transfers of subscriptions that ended are abandoned.
            for (auto it = running.begin(); it != running.end();) {
                if (it->second->subscription->closed) {
                    // The handle has to leave the multi handle before erase() destroys the
                    // transfer and cleans it up.
                    curl_multi_remove_handle(multi, it->first);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            gint64 now = g_get_monotonic_time();
            // This call also removes expired subscriptions. Closing one wakes this thread, so the
            // poll below returns early and the next pass abandons its transfer.
            for (const auto &p : pull_points::push_subscriptions_locked()) {
                push_state &ps = *p->push;
                // One transfer at a time per subscription keeps its messages in order.
                if (ps.sending)
                    continue;
                if (ps.retry_at_us > now) {
                    wait_us = std::min(wait_us, ps.retry_at_us - now);
                    continue;
                }
                // New messages are taken once the previous batch is delivered; a failed batch is
                // sent again as it was, without additions.
                if (ps.batch.empty())
                    ps.batch = pull_points::take_locked(*p, s.batch);
                if (ps.batch.empty())
                    continue;
                std::unique_ptr<transfer> t = start_transfer(p, s);
                if (!t || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    ps.retry_at_us = now + FIRST_PAUSE_US;
                    continue;
                }
                ps.sending = true;
                CURL *easy = t->easy;
                running[easy] = std::move(t);
            }
        }
        int still = 0;
        // Runs without store_mutex, so incoming events and pulls do not wait for the network. It
        // may call open_socket, which takes the settings lock.
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            // msg is no longer valid once the handle is removed from the multi handle, so the
            // handle, status and result are read before that.
            CURL *easy = msg->easy_handle;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // curl reports CURLE_OK for an answer such as 500 too, so the status has to be in the
            // 200s as well.
            bool ok = msg->data.result == CURLE_OK && status >= 200 && status < 300;
            std::string failure = msg->data.result != CURLE_OK ? curl_easy_strerror(msg->data.result)
                                                               : "HTTP status " + std::to_string(status);
            curl_multi_remove_handle(multi, easy);
            auto it = running.find(easy);
            if (it == running.end())
                continue;
            {
                std::lock_guard<std::mutex> g(pull_points::store_mutex());
                finished_locked(*it->second, ok, failure, s);
            }
            running.erase(it);
            wait_us = 0; // the subscription may have more to send
        }
        // A wait of 0 skips the sleep and starts the next pass at once. Waits are cut to whole
        // milliseconds; 400 us would become 0 and make the loop spin until the pause is over, so
        // at least 1 ms is used.
        if (wait_us > 0)
            curl_multi_poll(multi, nullptr, 0, int(std::max<gint64>(1, wait_us / 1000)), nullptr);
    }
    // Transfers still running at a stop are dropped. They must leave the multi handle here, before
    // stop() cleans it up.
    for (auto &r : running)
        curl_multi_remove_handle(multi, r.first);
    running.clear();
}

} // namespace

// The consumer's address as the log shows it: without the user name and
// password it may carry.
std::string shown(const std::string &address)
{
    std::string out = "(not a URL)";
    if (CURLU *url = curl_url()) {
        char *text = nullptr;
        if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK)
            out = text;
        curl_free(text);
        curl_url_cleanup(url);
    }
    return out;
}

// The list is parsed into a local vector first, so a bad one leaves the former settings and
// networks in force.
bool configure(const push_settings &settings, std::string *error)
{
    std::vector<network> nets;
    if (!parse_networks(settings.networks, &nets, error))
        return false;
    std::lock_guard<std::mutex> g(shared().mutex);
    shared().settings = settings;
    shared().networks = std::move(nets);
    return true;
}

// Takes a numeric address; a host name gives false.
bool address_allowed(const std::string &text)
{
    address16 a;
    return parse_address(text, &a) && allowed(a);
}

// A host name passes here without a lookup, and open_socket judges the address it leads to. A
// numeric address in no allowed network is refused at once, with the reason in *why.
bool consumer_acceptable(const std::string &address, std::string *why)
{
    CURLU *url = curl_url();
    if (!url) {
        *why = "out of memory";
        return false;
    }
    char *scheme = nullptr, *host = nullptr;
    // As written: curl would take "http:///x" as the host x.
    bool written = address.size() > 7 && g_ascii_strncasecmp(address.c_str(), "http://", 7) == 0 &&
                   address[7] != '/';
    bool ok = written && curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
              curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (!ok || g_ascii_strcasecmp(scheme, "http") != 0 || !host || !*host) {
        *why = "the consumer address '" + address + "' is not an http:// URL with a host";
        ok = false;
    } else {
        std::string h = host;
        // curl returns an IPv6 host with its brackets, which inet_pton does not accept: "[::1]" is
        // cut to "::1".
        if (h.size() > 2 && h.front() == '[' && h.back() == ']')
            h = h.substr(1, h.size() - 2);
        address16 a;
        if (parse_address(h, &a) && !allowed(a)) {
            *why = "the consumer address " + h + " is in no network this device sends events to";
            ok = false;
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(url);
    return ok;
}

// A second call while the thread exists changes nothing. The store reads wake_sender and the multi
// handle under store_mutex, so they are set under it. The new thread's first step needs the
// settings lock and so waits until this function is done.
void start()
{
    static std::once_flag global;
    std::call_once(global, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    std::lock_guard<std::mutex> store(pull_points::store_mutex());
    std::lock_guard<std::mutex> g(shared().mutex);
    if (shared().thread)
        return;
    CURLM *multi = curl_multi_init();
    if (!multi) {
        g_warning("push delivery cannot start: no curl multi handle");
        return;
    }
    shared().multi = multi;
    shared().stopping = false;
    pull_points::wake_sender = wake_thread;
    shared().thread = new std::thread(sender_loop, multi);
}

// The order matters: ask the thread to stop and wake it, join it, take the hook away, then destroy
// the handle. May be followed by another start().
void stop()
{
    std::thread *t = nullptr;
    CURLM *multi = nullptr;
    {
        std::lock_guard<std::mutex> g(shared().mutex);
        shared().stopping = true;
        t = shared().thread;
        multi = shared().multi;
        shared().thread = nullptr;
        if (multi)
            curl_multi_wakeup(multi);
    }
    if (t) {
        // No lock is held here, since the thread takes both locks in its loop and could not reach
        // its exit otherwise.
        t->join();
        delete t;
    }
    {
        // Holding store_mutex means no wake_thread call is under way in the store while the hook
        // and the pointer are cleared; later ones find null, so the handle can go.
        std::lock_guard<std::mutex> store(pull_points::store_mutex());
        pull_points::wake_sender = nullptr;
        shared().multi = nullptr;
    }
    if (multi)
        curl_multi_cleanup(multi);
}

} // namespace push

// Values outside the limits are left to env_number. The network list is not checked here;
// configure() does that.
push_settings push_settings_from_environment()
{
    push_settings s;
    auto number = env_number;
    s.connect_timeout_ms = number("EVENTS_PUSH_CONNECT_TIMEOUT_MS", s.connect_timeout_ms, 100, 600000);
    s.send_timeout_ms = number("EVENTS_PUSH_SEND_TIMEOUT_MS", s.send_timeout_ms, 100, 600000);
    // Read in seconds, kept in milliseconds: 60 becomes 60000.
    s.give_up_ms = number("EVENTS_PUSH_GIVE_UP_S", s.give_up_ms / 1000, 1, 86400) * 1000;
    s.batch = int(number("EVENTS_PUSH_BATCH", s.batch, 1, 1000));
    // A variable that is set replaces the whole default list; it does not add to it.
    if (const char *n = g_getenv("EVENTS_PUSH_NETWORKS"))
        s.networks = n;
    return s;
}
