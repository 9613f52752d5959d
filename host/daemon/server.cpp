// The HTTP/1.1 front end: libmicrohttpd owns every socket and reads each
// request whole, within the size and time bounds. The connections are
// shared out among lanes (lanes.cpp: one library daemon each, all on one
// listening socket); a lane's polling thread serves a complete request
// itself, from memory with gSOAP (soap_request.cpp), while the lane's
// standby thread is ready to take the polling over: a request that runs
// longer than `inline_serve_ms` (a slow provider) costs the lane's other
// connections no more than that, since the standby then polls the lane and
// the requests read meanwhile go to the bounded pool of workers. Requests
// that cannot be served in place (a second one read in the same round, none
// standing by, a parked request woken) go to the workers. A connection whose
// request is being served is suspended: it costs no thread, and its answer
// goes out through the library (http_handler.cpp) when it is ready, when a
// held answer's timer fires (a refused login) or when a parked request has
// been served again. The open connections, their limits and time bounds
// are connections.cpp's, the large requests' thread large_requests.cpp's,
// the listening socket listener.cpp's. This file: the hand-over to the
// workers, serving, resuming, and starting and stopping the whole.
#include "answer_buffers.h"
#include "front.h"

#include "fd_guard.h"
#include "ready.h"
#include "wsd_park.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace front_end {

std::atomic<bool> stopping{false};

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
        *st = std::move(r->state);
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
    in.if_none_match = r->if_none_match;
    in.content_type = r->content_type;
    in.body = r->body.c_str();
    in.body_length = r->body.size();
    wsd_serve_request(soap, in, &r->answer);
    st->park_job = nullptr;
    r->state = std::move(*st);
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

// Serves a request on the thread's context (made when needed); a large one
// on a thread of its own (above).
void serve_on(front *f, struct soap **soap, request *r)
{
    if (r->body.size() >= LARGE_BODY) {
        serve_large(f, r);
        return;
    }
    if (!ensure_context(*f->s, soap)) {
        resume(r, DROPPED);
        return;
    }
    serve(*soap, r); // r may be gone from here on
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
    for (unsigned int i = 0; i < worker_count(s); i++) {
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
    linger_stop(f);
    {
        std::lock_guard<std::mutex> guard(f->watch_lock);
        f->watch_quit = true;
    }
    f->watch_wake.notify_all();
    watcher->join();
}

} // namespace front_end

using namespace front_end;

void wsd_server_stop(void)
{
    stopping.store(true);
}

int wsd_server_run(const wsd_settings &s)
{
    bound_heaps(s);
    wsd_answer_buffers_configure(s.http.answer_keep_kib * 1024, s.http.answer_keep_idle_ms);
    front f;
    f.s = &s;
    struct sockaddr_storage addr;
    bool ipv6 = false;
    if (!listen_address(s, &addr, &ipv6)) {
        g_warning("cannot listen on %s: not an address or a known host name", s.http.address.c_str());
        return 1;
    }
    raise_file_limit(s.http.max_connections);
    fd_guard listening(open_listener(s, addr, ipv6));
    const int listener = listening.fd;
    if (listener < 0) {
        g_warning("cannot listen on %s:%d: %s", s.http.address.c_str(), s.http.port, g_strerror(errno));
        return 1;
    }
    if (!wsd_park_start(s.http.max_held_requests, on_fire))
        return 1;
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
        wsd_park_stop();
        return 1;
    }
    if (s.http.linger_s > 0 && !linger_start(&f))
        g_warning("cannot start the lingering close: refused requests are closed at once: %s", g_strerror(errno));
    std::thread watcher(watch_main, &f);
    std::thread busy(busy_main, &f);
    front_threads threads;
    start_threads(&f, s, &threads);
    g_message("listening on http://%s:%d/ with %zu HTTP thread%s and %zu workers, at most %d connections",
              s.http.address.c_str(), s.http.port, f.lanes.size(), f.lanes.size() == 1 ? "" : "s",
              threads.workers.size(), s.http.max_connections);
    write_ready_file(s.http.ready_file, s.http.port);
    wsd_notify_ready();

    while (!stopping.load()) {
        g_usleep(100000);
        wsd_answer_buffers_sweep();
    }

    stop_front(&f, &threads, &busy, &watcher);
    return 0;
}
