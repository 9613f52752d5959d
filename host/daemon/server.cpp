// The HTTP/1.1 front end: libmicrohttpd owns every socket and reads each
// request whole, within the size and time bounds. The connections are
// shared out among lanes (one library daemon each, all on one listening
// socket, driven by this file's own epoll loop); a lane's polling thread
// serves a complete request itself, from memory with gSOAP
// (soap_request.cpp), while the lane's standby thread is ready to take the
// polling over: a request that runs longer than `inline_serve_ms` (a slow
// provider) costs the lane's other connections no more than that, since the
// standby then polls the lane and the requests read meanwhile go to the
// bounded pool of workers. Requests that cannot be served in place (a second
// one read in the same round, none standing by, a parked request woken) go
// to the workers. A connection whose request is being served is suspended:
// it costs no thread, and its answer goes out through the library when it
// is ready, when a held answer's timer fires (a refused login) or when a
// parked request has been served again.
#include "server.h"
#include "ready.h"

#include "http_get.h"
#include "soap_request.h"
#include "static_files.h"
#include "wsd_host.h"
#include "wsd_park.h"

#include <arpa/inet.h>
#include <glib.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

// Bodies from this size on give their memory back to the system once served.
const size_t large_body = 64 * 1024;

// One open connection (the library's socket context).
struct connection_info {
    std::string peer;  // client address, for logs
    std::string local; // "host:port" it came in on
    int fd = -1;
    int served = 0;           // requests answered on it
    gint64 head_deadline = 0; // the next request's head must be in by then (0: none); watch_lock
};

enum request_phase {
    READING,  // head and body coming in
    REFUSED,  // answered from the head alone
    SERVING,  // complete, with a worker or waiting for one (suspended)
    HELD,     // parked, or its answer held on a timer (suspended)
    ANSWERED, // answer ready: resume and send it
    DROPPED,  // close the connection without an answer
};

struct front;
struct lane;

// One request on a connection, from its request line to its answer.
struct request {
    front *f = nullptr;
    lane *l = nullptr; // the lane its connection is polled by
    struct MHD_Connection *conn = nullptr;
    connection_info *info = nullptr;
    std::string target; // as sent: path and query
    gint64 started_us = 0;
    bool head_seen = false;
    request_phase phase = READING;
    std::string host, authorization, content_type;
    bool get = false; // a GET of a registered document
    std::string body;
    bool served_before = false; // state holds the first serving's decision
    wsd_request_state state;
    wsd_http_answer answer;
};

// A worker waiting for a request; the most recently idle one is handed the
// next request (its thread and caches are still warm).
struct worker_slot {
    std::condition_variable wake;
    request *job = nullptr;
};

// One library daemon and the two threads that take turns polling it: the
// poller serves what it reads, the standby waits to take over when a request
// keeps the poller too long.
struct lane {
    front *f = nullptr;
    struct MHD_Daemon *daemon = nullptr;
    int epoll_fd = -1; // the library's epoll descriptor and wake_fd
    int wake_fd = -1;  // an eventfd: look at the lane's state
    std::mutex lock;
    std::condition_variable standby_wake;
    int poller = 0;             // which of the two threads polls (0, 1)
    bool standby_ready = false; // the other one waits to take over
    bool quit = false;
    std::deque<request *> deferred;       // complete requests read by the poller, not yet served
    std::atomic<gint64> serving_since{0}; // the poller serves a request since then (0: not serving)
    bool quiesced = false;                // takes no new connections (poller only)
};

struct front {
    const wsd_settings *s = nullptr;
    std::vector<std::unique_ptr<lane>> lanes;
    std::atomic<int> connections{0}; // open ones
    std::mutex lock;
    std::deque<request *> queue;     // complete requests no worker has taken yet
    std::vector<worker_slot *> idle; // workers waiting, most recent last
    bool closed = false;             // no more requests for the workers
    // Connections waiting for a request head, against its time bound: the
    // library bounds silence, not a head sent a byte at a time.
    std::mutex watch_lock;
    std::condition_variable watch_wake;
    std::set<connection_info *> watched;
    gint64 watch_next = 0; // the deadline the watch sleeps until (0: none)
    bool watch_quit = false;
    // Pollers serving in place, against their time bound: the watch ticks
    // while they are busy and sleeps once they have been idle a while.
    std::mutex busy_lock;
    std::condition_variable busy_wake;
    std::atomic<bool> busy_watched{false};
    std::atomic<gint64> busy_last{0}; // when a poller last started serving
    bool busy_quit = false;
    std::atomic<bool> closing{false}; // pollers: stop taking new connections
};

void watch_head(front *f, connection_info *info, gint64 deadline)
{
    bool sooner = false;
    {
        std::lock_guard<std::mutex> guard(f->watch_lock);
        info->head_deadline = deadline;
        if (deadline) {
            f->watched.insert(info);
            sooner = !f->watch_next || deadline < f->watch_next;
        } else {
            f->watched.erase(info);
        }
    }
    if (sooner)
        f->watch_wake.notify_one();
}

// Cuts off connections whose request head is late: shut down, the library
// sees the socket fail and closes it (the socket stays open until the
// library's close notice, which takes the connection out of the watch first).
void watch_main(front *f)
{
    std::unique_lock<std::mutex> guard(f->watch_lock);
    while (!f->watch_quit) {
        gint64 now = g_get_monotonic_time();
        gint64 next = 0;
        for (auto it = f->watched.begin(); it != f->watched.end();) {
            connection_info *info = *it;
            if (now >= info->head_deadline) {
                g_message("request head from %s took too long to arrive; closed", info->peer.c_str());
                shutdown(info->fd, SHUT_RDWR);
                info->head_deadline = 0;
                it = f->watched.erase(it);
            } else {
                if (!next || info->head_deadline < next)
                    next = info->head_deadline;
                ++it;
            }
        }
        f->watch_next = next;
        if (next)
            f->watch_wake.wait_for(guard, std::chrono::microseconds(next - now));
        else
            f->watch_wake.wait(guard);
    }
}


gint64 elapsed_s(const request *r)
{
    return (g_get_monotonic_time() - r->started_us) / G_TIME_SPAN_SECOND;
}

// Hands a complete request to a worker. Caller holds f->lock; false when the
// workers are stopping. The request's connection is suspended.
bool submit_locked(front *f, request *r, worker_slot **woken)
{
    *woken = nullptr;
    if (f->closed)
        return false;
    if (f->idle.empty()) {
        f->queue.push_back(r);
    } else {
        *woken = f->idle.back();
        f->idle.pop_back();
        (*woken)->job = r;
    }
    return true;
}

bool submit(front *f, request *r)
{
    worker_slot *woken;
    // Notified under the lock: a woken worker may leave (and its slot, on
    // its stack, with it) as soon as it can take the lock.
    std::lock_guard<std::mutex> guard(f->lock);
    if (!submit_locked(f, r, &woken))
        return false;
    if (woken)
        woken->wake.notify_one();
    return true;
}

void wake_lane(lane *l);

// The lane this thread polls (none: nullptr), and whether it resumed one of
// the lane's connections itself (the library then has work before its next
// wait, which its own descriptors do not tell).
thread_local lane *polled_lane = nullptr;
thread_local bool resumed_here = false;

void resume(request *r, request_phase phase)
{
    r->phase = phase;
    lane *l = r->l;
    MHD_resume_connection(r->conn);
    if (l == polled_lane)
        resumed_here = true;
    else
        wake_lane(l);
}

// A held request's hold is over (park.cpp's timer thread, a waker, a worker).
void on_fire(void *job, int reason, long held_ms)
{
    auto *r = static_cast<request *>(job);
    switch (reason) {
    case WSD_PARK_WOKEN:
    case WSD_PARK_TIMED_OUT:
        r->state.park_reason = reason;
        r->state.parked_ms += held_ms;
        r->phase = SERVING;
        if (!submit(r->f, r))
            resume(r, DROPPED);
        return;
    case WSD_PARK_DELAYED:
        resume(r, ANSWERED);
        return;
    default:
        resume(r, DROPPED);
        return;
    }
}

// Serves one request on a worker's context, then answers, holds or parks it.
void serve(struct soap *soap, request *r)
{
    wsd_request_state *st = wsd_request(soap);
    if (!st) {
        r->answer = wsd_http_answer();
        r->answer.status = 500;
        resume(r, ANSWERED);
        return;
    }
    if (r->served_before) {
        *st = r->state;
    } else {
        *st = wsd_request_state();
        st->peer = r->info->peer;
        st->local_address = r->info->local;
    }
    st->park_job = r;
    st->parked = false;
    wsd_http_request in;
    in.method = r->get ? "GET" : "POST";
    in.target = r->target;
    in.host = r->host;
    in.authorization = r->authorization;
    in.content_type = r->content_type;
    in.body = r->body.c_str();
    in.body_length = r->body.size();
    wsd_serve_request(soap, in, &r->answer);
    st->park_job = nullptr;
    r->state = *st;
    r->served_before = true;
    *st = wsd_request_state();
    soap_destroy(soap);
    soap_end(soap);
    int fd = r->info->fd;
    if (r->answer.held) {
        r->phase = HELD;
        wsd_park_commit(r, fd); // r may be gone from here on
        return;
    }
    std::string().swap(r->body);
    int delay = r->state.answer_delay_ms - (int)r->state.parked_ms;
    if (delay > 0) {
        r->phase = HELD;
        wsd_park_hold(r, fd, delay);
    } else {
        resume(r, ANSWERED);
    }
}

// A thread's context, made for its first request (an idle daemon holds
// none); false when there is no memory for it.
bool ensure_context(const wsd_settings &s, struct soap **soap)
{
    if (*soap)
        return true;
    if (!(*soap = soap_new2(wsd_soap_in_flags, wsd_soap_out_flags)))
        return false;
    soap_set_namespaces(*soap, wsd_namespaces);
    (*soap)->recv_maxlength = s.http.max_request_bytes;
    (*soap)->maxlevel = s.soap.max_xml_depth;
    (*soap)->maxoccurs = s.soap.max_array;
    (*soap)->maxlength = s.soap.max_string;
    return true;
}

// Serves a request on the thread's context (made when needed). After a
// large request the context goes (its buffers grew with the message; the
// next request makes a fresh one) and the freed memory goes back to the
// system.
void serve_on(front *f, struct soap **soap, request *r)
{
    if (!ensure_context(*f->s, soap)) {
        resume(r, DROPPED);
        return;
    }
    bool large = r->body.size() >= large_body;
    serve(*soap, r); // r may be gone from here on
    if (large) {
        soap_free(*soap);
        *soap = nullptr;
        malloc_trim(0);
    }
}

void *worker_main(void *arg)
{
    auto *f = static_cast<front *>(arg);
    struct soap *soap = nullptr;
    worker_slot slot;
    for (;;) {
        request *r = nullptr;
        {
            std::unique_lock<std::mutex> guard(f->lock);
            if (!f->queue.empty()) {
                r = f->queue.front();
                f->queue.pop_front();
            } else if (!f->closed) {
                f->idle.push_back(&slot);
                slot.wake.wait(guard, [&] {
                    return slot.job || f->closed;
                });
                r = slot.job;
                slot.job = nullptr;
                if (!r)
                    f->idle.erase(std::find(f->idle.begin(), f->idle.end(), &slot));
            }
        }
        if (!r)
            break;
        serve_on(f, &soap, r);
    }
    if (soap)
        soap_free(soap);
    return nullptr;
}

void wake_lane(lane *l)
{
    uint64_t one = 1;
    if (write(l->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        g_warning("cannot wake an HTTP thread: %s", g_strerror(errno));
}

// The poller of a lane is about to serve a request in place: the busy
// watch must be looking (it sleeps when no poller has served for a while).
void watch_busy(front *f)
{
    f->busy_last.store(g_get_monotonic_time());
    if (f->busy_watched.load())
        return;
    {
        std::lock_guard<std::mutex> guard(f->busy_lock);
        f->busy_watched.store(true);
    }
    f->busy_wake.notify_one();
}

// The standby takes the lane over from a poller that has served one request
// for too long; the requests it read meanwhile go to the workers.
void take_over(lane *l, gint64 bound)
{
    std::deque<request *> moved;
    {
        std::lock_guard<std::mutex> guard(l->lock);
        gint64 since = l->serving_since.load();
        if (!since || g_get_monotonic_time() - since < bound || !l->standby_ready || l->quit)
            return;
        l->poller ^= 1;
        l->standby_ready = false;
        moved.swap(l->deferred);
        l->standby_wake.notify_one();
    }
    for (request *r : moved)
        if (!submit(l->f, r))
            resume(r, DROPPED);
}

// Ticks while pollers serve in place and hands a lane whose poller is held
// up past inline_serve_ms to its standby.
void busy_main(front *f)
{
    const gint64 bound = (gint64)f->s->http.inline_serve_ms * 1000;
    const auto tick = std::chrono::microseconds(std::max<gint64>(bound, 500));
    std::unique_lock<std::mutex> guard(f->busy_lock);
    while (!f->busy_quit) {
        if (!f->busy_watched.load()) {
            f->busy_wake.wait(guard);
            continue;
        }
        f->busy_wake.wait_for(guard, tick);
        bool serving = false;
        for (auto &l : f->lanes) {
            if (l->serving_since.load()) {
                serving = true;
                take_over(l.get(), bound);
            }
        }
        if (serving || g_get_monotonic_time() - f->busy_last.load() < 100 * 1000)
            continue;
        // Idle: sleep, unless a poller started serving meanwhile (it stores
        // its start before it looks at busy_watched).
        f->busy_watched.store(false);
        for (auto &l : f->lanes)
            if (l->serving_since.load())
                f->busy_watched.store(true);
    }
}

// Polls the lane while this thread is its poller: the library reads and
// writes, the requests it completes are served here (the standby ready) or
// handed to the workers.
void poll_lane(lane *l, int me, struct soap **soap)
{
    front *f = l->f;
    const bool in_place = f->s->http.inline_serve_ms > 0;
    for (;;) {
        request *r = nullptr;
        bool here = false;
        {
            std::lock_guard<std::mutex> guard(l->lock);
            if (l->quit || l->poller != me)
                return;
            if (!l->deferred.empty()) {
                r = l->deferred.front();
                l->deferred.pop_front();
                here = in_place && l->standby_ready;
                if (here)
                    l->serving_since.store(g_get_monotonic_time());
            }
        }
        if (r) {
            if (here) {
                watch_busy(f);
                serve_on(f, soap, r);
                bool handed_over;
                {
                    std::lock_guard<std::mutex> guard(l->lock);
                    l->serving_since.store(0);
                    handed_over = l->poller != me;
                }
                // The lane's new poller did not see the resume.
                if (handed_over && resumed_here) {
                    resumed_here = false;
                    wake_lane(l);
                }
            } else if (!submit(f, r)) {
                resume(r, DROPPED);
            }
            continue;
        }
        if (f->closing && !l->quiesced) {
            // The listening socket is the front's: closed once, by it.
            MHD_quiesce_daemon(l->daemon);
            l->quiesced = true;
        }
        MHD_UNSIGNED_LONG_LONG t = 0;
        int timeout = MHD_get_timeout(l->daemon, &t) == MHD_YES ? (int)std::min<MHD_UNSIGNED_LONG_LONG>(t, 60000)
                                                                : -1;
        if (resumed_here)
            timeout = 0;
        resumed_here = false;
        struct epoll_event ev[2];
        int n = epoll_wait(l->epoll_fd, ev, 2, timeout);
        for (int i = 0; i < n; i++) {
            if (ev[i].data.fd == l->wake_fd) {
                uint64_t count;
                if (read(l->wake_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                    g_warning("cannot read an HTTP thread's wake-up: %s", g_strerror(errno));
            }
        }
        MHD_run(l->daemon);
    }
}

struct lane_thread {
    lane *l;
    int me;
};

void *lane_main(void *arg)
{
    auto *t = static_cast<lane_thread *>(arg);
    lane *l = t->l;
    struct soap *soap = nullptr;
    std::unique_lock<std::mutex> guard(l->lock);
    while (!l->quit) {
        if (l->poller != t->me) {
            l->standby_ready = true;
            l->standby_wake.wait(guard);
            continue;
        }
        guard.unlock();
        polled_lane = l;
        poll_lane(l, t->me, &soap);
        polled_lane = nullptr;
        guard.lock();
    }
    guard.unlock();
    if (soap)
        soap_free(soap);
    return nullptr;
}

// A media type the SOAP HTTP bindings use: application/soap+xml (SOAP 1.2)
// or text/xml (SOAP 1.1), parameters and odd spacing allowed.
bool soap_media_type(const char *value)
{
    if (!value)
        return false;
    std::string type(value, strcspn(value, ";"));
    gchar *bare = g_ascii_strdown(g_strstrip(&type[0]), -1);
    bool ok = !strcmp(bare, "application/soap+xml") || !strcmp(bare, "text/xml");
    g_free(bare);
    return ok;
}

enum MHD_Result queue_text(struct MHD_Connection *c, unsigned int status, const char *text,
                           const char *allow = nullptr)
{
    struct MHD_Response *resp = MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text),
                                                                MHD_RESPMEM_PERSISTENT);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow)
        MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, allow);
    enum MHD_Result ret = MHD_queue_response(c, status, resp);
    MHD_destroy_response(resp);
    return ret;
}

enum MHD_Result queue_static(struct MHD_Connection *c, const wsd_static_answer &a)
{
    struct MHD_Response *resp = MHD_create_response_from_buffer(a.body.size(), const_cast<char *>(a.body.data()),
                                                                MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.media_type.c_str());
    for (const auto &[name, value] : a.headers)
        MHD_add_response_header(resp, name.c_str(), value.c_str());
    enum MHD_Result ret = MHD_queue_response(c, (unsigned int)a.status, resp);
    MHD_destroy_response(resp);
    return ret;
}

void free_body(void *cls)
{
    delete static_cast<std::string *>(cls);
}

enum MHD_Result send_answer(struct MHD_Connection *c, request *r)
{
    const wsd_settings &s = *r->f->s;
    wsd_http_answer &a = r->answer;
    // The body goes out from its own buffer, which the library frees with
    // the response once it is sent.
    auto *body = new std::string(std::move(a.body));
    struct MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                                       free_body, body);
    if (!resp) {
        delete body;
        return MHD_NO;
    }
    if (!a.media_type.empty())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.media_type.c_str());
    for (const auto &[name, value] : a.headers)
        MHD_add_response_header(resp, name.c_str(), value.c_str());
    if (++r->info->served >= s.http.keepalive_requests || stopping.load())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)s.http.write_timeout_s);
    enum MHD_Result ret = MHD_queue_response(c, (unsigned int)a.status, resp);
    MHD_destroy_response(resp);
    r->answer = wsd_http_answer();
    return ret;
}

// The library's request handler: called once the head is in, once per piece
// of body, once the request is complete, and again after every resume.
enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *, const char *method, const char *,
                           const char *data, size_t *data_size, void **req_cls)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    const wsd_settings &s = *f->s;
    auto *r = static_cast<request *>(*req_cls);
    if (!r)
        return MHD_NO;
    if (!r->head_seen) {
        r->head_seen = true;
        r->conn = c;
        watch_head(f, r->info, 0);
        // A GET of a document a service registered (a snapshot) goes to a
        // worker like a request; anything else is a SOAP POST.
        r->get = !strcmp(method, MHD_HTTP_METHOD_GET) && wsd_http_get_served(r->target.c_str());
        if (!r->get && !wsd_path_served(r->target.c_str())) {
            r->phase = REFUSED;
            if (!strcmp(method, MHD_HTTP_METHOD_GET) || !strcmp(method, MHD_HTTP_METHOD_HEAD))
                return queue_static(c, wsd_static_file(s.http.www_root, r->target));
            return queue_text(c, MHD_HTTP_NOT_FOUND, "Not Found: no service at this address\n");
        }
        if (!r->get && strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed: SOAP requests are POSTed\n",
                              MHD_HTTP_METHOD_POST);
        }
        const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        if (!r->get && !soap_media_type(type)) {
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                              "Unsupported Media Type: a SOAP request is sent as application/soap+xml (SOAP 1.2) "
                              "or text/xml (SOAP 1.1)\n");
        }
        if (wsd_foreign_origin_with_credentials(
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin"),
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION) ||
                    MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE))) {
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_FORBIDDEN,
                              "Forbidden: a page of another origin may not use this device's credentials\n");
        }
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && g_ascii_strtoull(length, nullptr, 10) > s.http.max_request_bytes) {
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
        }
        if (elapsed_s(r) >= s.http.request_timeout_s) {
            g_message("request from %s took too long to arrive; closed", r->info->peer.c_str());
            return MHD_NO;
        }
        const char *v;
        if ((v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
            r->host = v;
        if ((v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)))
            r->authorization = v;
        r->content_type = type ? type : "";
        // The body's room at once (within the bound checked above).
        if (length)
            r->body.reserve((size_t)g_ascii_strtoull(length, nullptr, 10));
        return MHD_YES;
    }
    if (*data_size) {
        if (r->phase != READING) {
            *data_size = 0;
            return MHD_YES;
        }
        if (r->body.size() + *data_size > s.http.max_request_bytes) {
            g_message("request from %s larger than %lu bytes; closed", r->info->peer.c_str(),
                      s.http.max_request_bytes);
            return MHD_NO;
        }
        if (elapsed_s(r) >= s.http.request_timeout_s) {
            g_message("request from %s took too long to arrive; closed", r->info->peer.c_str());
            return MHD_NO;
        }
        r->body.append(data, *data_size);
        *data_size = 0;
        return MHD_YES;
    }
    switch (r->phase) {
    case READING: {
        if (s.http.inline_serve_ms > 0) {
            if (f->closing.load()) {
                r->phase = REFUSED;
                return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: stopping\n");
            }
            // Served by this lane's poller once the library's round is over.
            r->phase = SERVING;
            MHD_suspend_connection(c);
            std::lock_guard<std::mutex> guard(l->lock);
            l->deferred.push_back(r);
            return MHD_YES;
        }
        std::unique_lock<std::mutex> guard(f->lock);
        if (f->closed) {
            guard.unlock();
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: stopping\n");
        }
        r->phase = SERVING;
        MHD_suspend_connection(c);
        worker_slot *woken;
        submit_locked(f, r, &woken);
        if (woken)
            woken->wake.notify_one(); // under the lock, as in submit()
        guard.unlock();
        return MHD_YES;
    }
    case ANSWERED:
        return send_answer(c, r);
    case DROPPED:
        return MHD_NO;
    default:
        return MHD_YES;
    }
}

// The request line is in: the request starts (its time bound with it).
void *on_request_line(void *cls, const char *uri, struct MHD_Connection *c)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    auto *r = new request();
    r->f = f;
    r->l = l;
    r->conn = c;
    r->target = uri ? uri : "";
    r->started_us = g_get_monotonic_time();
    const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    r->info = ci ? static_cast<connection_info *>(ci->socket_context) : nullptr;
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.read_timeout_s);
    return r;
}

void on_request_done(void *cls, struct MHD_Connection *c, void **req_cls, enum MHD_RequestTerminationCode)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    auto *r = static_cast<request *>(*req_cls);
    if (r && r->info)
        watch_head(f, r->info,
                   g_get_monotonic_time() +
                       (gint64)(f->s->http.idle_timeout_s + f->s->http.request_timeout_s) * G_TIME_SPAN_SECOND);
    delete r;
    *req_cls = nullptr;
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.idle_timeout_s);
}

std::string address_text(const struct sockaddr *sa, bool with_port)
{
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (sa && sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa && sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        if (with_port)
            return std::string("[") + host + "]:" + std::to_string(port);
    }
    return with_port ? std::string(host) + ":" + std::to_string(port) : std::string(host);
}

void on_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                   enum MHD_ConnectionNotificationCode code)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *info = new connection_info();
        const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info->peer = address_text(ci ? ci->client_addr : nullptr, false);
        ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info->fd = ci ? ci->connect_fd : -1;
        struct sockaddr_storage local;
        socklen_t len = sizeof local;
        if (info->fd >= 0 && getsockname(info->fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
            info->local = address_text(reinterpret_cast<struct sockaddr *>(&local), true);
        *socket_context = info;
        f->connections++;
        watch_head(f, info, g_get_monotonic_time() + (gint64)f->s->http.request_timeout_s * G_TIME_SPAN_SECOND);
    } else {
        auto *info = static_cast<connection_info *>(*socket_context);
        if (info)
            watch_head(f, info, 0);
        delete info;
        *socket_context = nullptr;
        f->connections--;
    }
}

// Past the connection limit a new connection is closed at once (the
// library's own limit would leave it waiting in the listen queue).
enum MHD_Result on_accept(void *cls, const struct sockaddr *, socklen_t)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    if (f->connections < f->s->http.max_connections)
        return MHD_YES;
    // Said at most once a minute: a flood of connections is no flood of logs.
    static std::atomic<gint64> said{-61 * G_TIME_SPAN_SECOND};
    gint64 now = g_get_monotonic_time(), last = said.load();
    if (now - last > 60 * G_TIME_SPAN_SECOND && said.compare_exchange_strong(last, now))
        g_message("%d connections open, the most allowed: new connections are closed",
                  f->s->http.max_connections);
    return MHD_NO;
}

void on_library_message(void *, const char *fmt, va_list ap)
{
    gchar *text = g_strdup_vprintf(fmt, ap);
    g_debug("http: %s", g_strchomp(text));
    g_free(text);
}

void write_ready_file(const std::string &path, int port)
{
    if (path.empty())
        return;
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << "\n";
    }
    rename(tmp.c_str(), path.c_str());
}

// Room for the connections, the workers and the files the daemon opens.
void raise_file_limit(int connections)
{
    struct rlimit rl;
    rlim_t want = (rlim_t)connections + 256;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want)
        return;
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want ? want : rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < want)
        g_warning("open files limited to %lu: fewer than %d connections can be held", (unsigned long)rl.rlim_cur,
                  connections);
}

bool listen_address(const wsd_settings &s, struct sockaddr_storage *out, bool *ipv6)
{
    memset(out, 0, sizeof *out);
    auto *in = reinterpret_cast<struct sockaddr_in *>(out);
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(out);
    std::string a = s.http.address.empty() || s.http.address == "*" ? "0.0.0.0" : s.http.address;
    if (inet_pton(AF_INET, a.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)s.http.port);
        *ipv6 = false;
        return true;
    }
    if (a.size() > 2 && a.front() == '[' && a.back() == ']')
        a = a.substr(1, a.size() - 2);
    if (inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)s.http.port);
        *ipv6 = true;
        return true;
    }
    // A host name: its first address.
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(a.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    memcpy(out, found->ai_addr, std::min(sizeof *out, (size_t)found->ai_addrlen));
    *ipv6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (*ipv6)
        in6->sin6_port = htons((uint16_t)s.http.port);
    else
        in->sin_port = htons((uint16_t)s.http.port);
    return true;
}

// The listening socket the lanes share; -1 (errno set) on failure.
int open_listener(const wsd_settings &s, const struct sockaddr_storage &addr, bool ipv6)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    socklen_t len = ipv6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), len) != 0 || listen(fd, s.http.backlog) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Lanes: the setting, or one per CPU (at most 16).
unsigned int lane_count(const wsd_settings &s)
{
    if (s.http.http_threads > 0)
        return (unsigned int)s.http.http_threads;
    return std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
}

bool start_lane(front *f, lane *l, int listener, bool ipv6)
{
    const wsd_settings &s = *f->s;
    l->f = f;
    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO | MHD_USE_ERROR_LOG |
                         (ipv6 ? MHD_USE_IPv6 : 0);
    // The library's own connection limit is out of reach: only the daemon's
    // check (on_accept, refusing at once) is ever reached.
    l->daemon = MHD_start_daemon(
        flags, (uint16_t)s.http.port, on_accept, l, on_request, l, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_CONNECTION_LIMIT, (unsigned int)(s.http.max_connections + 64),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.http.max_header_bytes, MHD_OPTION_CONNECTION_TIMEOUT,
        (unsigned int)s.http.idle_timeout_s, MHD_OPTION_URI_LOG_CALLBACK, on_request_line, l,
        MHD_OPTION_NOTIFY_COMPLETED, on_request_done, l, MHD_OPTION_NOTIFY_CONNECTION, on_connection, l,
        MHD_OPTION_EXTERNAL_LOGGER, on_library_message, nullptr, MHD_OPTION_END);
    if (!l->daemon)
        return false;
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(l->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    l->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!info || l->epoll_fd < 0 || l->wake_fd < 0)
        return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = info->epoll_fd;
    if (epoll_ctl(l->epoll_fd, EPOLL_CTL_ADD, info->epoll_fd, &ev) != 0)
        return false;
    ev.data.fd = l->wake_fd;
    return epoll_ctl(l->epoll_fd, EPOLL_CTL_ADD, l->wake_fd, &ev) == 0;
}

void close_lane(lane *l)
{
    if (l->daemon)
        MHD_stop_daemon(l->daemon);
    if (l->epoll_fd >= 0)
        close(l->epoll_fd);
    if (l->wake_fd >= 0)
        close(l->wake_fd);
}

// glibc raises its thresholds after a large block is freed, and gives back
// the free top of a thread's heap only past them: after a burst of large
// requests every thread that served one would keep megabytes. Fixed
// thresholds: a thread's heap keeps at most malloc_keep_kib free at its top,
// and blocks up to HEAP_BLOCK_MAX come from the heaps (where glibc's sliding
// threshold ends up anyway), since mapping and unmapping every large answer
// serializes the threads that build them.
constexpr int HEAP_BLOCK_MAX = 32 << 20;

void bound_heaps(const wsd_settings &s)
{
    if (s.http.malloc_keep_kib <= 0)
        return;
    if (!mallopt(M_TRIM_THRESHOLD, s.http.malloc_keep_kib * 1024) || !mallopt(M_TOP_PAD, 0) ||
        !mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_MAX))
        g_warning("malloc_keep_kib=%d not taken", s.http.malloc_keep_kib);
}

// The threads of a running front end: the workers and each lane's two.
struct front_threads {
    std::vector<pthread_t> workers, lanes;
    std::vector<lane_thread> lane_args; // what each lane thread is given
};

// Starts the workers and, for each lane, its poller and its standby.
void start_threads(front *f, const wsd_settings &s, front_threads *t)
{
    t->lane_args.reserve(2 * f->lanes.size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, s.http.worker_stack_kib * 1024);
    for (int i = 0; i < s.http.workers; i++) {
        pthread_t id;
        if (pthread_create(&id, &attr, worker_main, f) == 0)
            t->workers.push_back(id);
    }
    for (auto &l : f->lanes) {
        for (int me = 0; me < 2; me++) {
            t->lane_args.push_back({l.get(), me});
            pthread_t id;
            if (pthread_create(&id, &attr, lane_main, &t->lane_args.back()) == 0) {
                pthread_setname_np(id, "wsd-http");
                t->lanes.push_back(id);
            } else if (me == 0) {
                g_warning("cannot start an HTTP thread: %s", g_strerror(errno));
            }
        }
    }
    pthread_attr_destroy(&attr);
}

// Stops a running front end.
void stop_front(front *f, front_threads *t, std::thread *busy, std::thread *watcher)
{
    // No new connections; held answers end; the workers finish what they
    // have; whatever still waits for a worker is closed.
    f->closing.store(true);
    for (auto &l : f->lanes)
        wake_lane(l.get());
    wsd_park_stop();
    std::deque<request *> left;
    {
        std::lock_guard<std::mutex> guard(f->lock);
        f->closed = true;
        left.swap(f->queue);
        for (worker_slot *w : f->idle)
            w->wake.notify_one();
    }
    for (pthread_t w : t->workers)
        pthread_join(w, nullptr);
    for (auto &l : f->lanes) {
        std::lock_guard<std::mutex> guard(l->lock);
        l->quit = true;
        l->standby_wake.notify_all();
    }
    for (auto &l : f->lanes)
        wake_lane(l.get());
    for (pthread_t l : t->lanes)
        pthread_join(l, nullptr);
    {
        std::lock_guard<std::mutex> guard(f->busy_lock);
        f->busy_quit = true;
    }
    f->busy_wake.notify_all();
    busy->join();
    // Requests a lane read and no thread served, and those handed to the
    // workers after they left.
    {
        std::lock_guard<std::mutex> guard(f->lock);
        for (request *r : f->queue)
            left.push_back(r);
        f->queue.clear();
    }
    for (auto &l : f->lanes) {
        for (request *r : l->deferred)
            left.push_back(r);
        l->deferred.clear();
    }
    for (request *r : left)
        resume(r, DROPPED);
    for (auto &l : f->lanes) {
        if (!l->quiesced)
            MHD_quiesce_daemon(l->daemon);
        close_lane(l.get());
    }
    {
        std::lock_guard<std::mutex> guard(f->watch_lock);
        f->watch_quit = true;
    }
    f->watch_wake.notify_all();
    watcher->join();
}

} // namespace

void wsd_server_stop(void)
{
    stopping.store(true);
}

int wsd_server_run(const wsd_settings &s)
{
    bound_heaps(s);
    front f;
    f.s = &s;
    struct sockaddr_storage addr;
    bool ipv6 = false;
    if (!listen_address(s, &addr, &ipv6)) {
        g_warning("cannot listen on %s: not an address or a known host name", s.http.address.c_str());
        return 1;
    }
    raise_file_limit(s.http.max_connections);
    int listener = open_listener(s, addr, ipv6);
    if (listener < 0) {
        g_warning("cannot listen on %s:%d: %s", s.http.address.c_str(), s.http.port, g_strerror(errno));
        return 1;
    }
    if (!wsd_park_start(s.http.max_held_requests, on_fire)) {
        close(listener);
        return 1;
    }
    unsigned int lanes = lane_count(s);
    bool started = true;
    for (unsigned int i = 0; i < lanes && started; i++) {
        f.lanes.push_back(std::make_unique<lane>());
        started = start_lane(&f, f.lanes.back().get(), listener, ipv6);
    }
    if (!started) {
        g_warning("cannot serve on %s:%d: %s", s.http.address.c_str(), s.http.port, g_strerror(errno));
        for (auto &l : f.lanes) {
            if (l->daemon)
                MHD_quiesce_daemon(l->daemon);
            close_lane(l.get());
        }
        close(listener);
        wsd_park_stop();
        return 1;
    }
    std::thread watcher(watch_main, &f);
    std::thread busy(busy_main, &f);
    front_threads threads;
    start_threads(&f, s, &threads);
    g_message("listening on http://%s:%d/ with %zu HTTP threads and %zu workers, at most %d connections",
              s.http.address.c_str(), s.http.port, f.lanes.size(), threads.workers.size(),
              s.http.max_connections);
    write_ready_file(s.http.ready_file, s.http.port);
    wsd_notify_ready();

    while (!stopping.load())
        g_usleep(100000);

    stop_front(&f, &threads, &busy, &watcher);
    close(listener);
    return 0;
}
