// The lanes: one library daemon each, on the shared listening socket, and
// the two threads that take turns polling it. The poller serves a complete
// request in place while the standby waits; the busy watch hands the lane
// to the standby when a request keeps the poller past inline_serve_ms, and
// the requests read meanwhile go to the workers (server.cpp).
#include "front.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace front_end {

void wake_lane(lane *l)
{
    uint64_t one = 1;
    if (write(l->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        g_warning("cannot wake an HTTP thread: %s", g_strerror(errno));
}

// The poller of a lane is about to serve a request in place: the busy
// watch must be looking (it sleeps when no poller has served for a while).
void watch_busy(front *f, gint64 now)
{
    // Every lane serves here: the shared time is written at most once a
    // millisecond, not once a request (the watch looks at it in steps of
    // 100 ms).
    if (now - f->busy_last.load(std::memory_order_relaxed) > 1000)
        f->busy_last.store(now);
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
        gint64 now = 0;
        {
            std::lock_guard<std::mutex> guard(l->lock);
            if (l->quit || l->poller != me)
                return;
            if (!l->deferred.empty()) {
                r = l->deferred.front();
                l->deferred.pop_front();
                here = in_place && l->standby_ready;
                if (here) {
                    now = g_get_monotonic_time();
                    l->serving_since.store(now);
                }
            }
        }
        if (r) {
            if (here) {
                watch_busy(f, now);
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
        // The library has work now: no wait. A wake-up meanwhile stays on
        // the eventfd (the lane's state is looked at on every round anyway)
        // and is read at the next wait.
        if (timeout == 0) {
            MHD_run(l->daemon);
            continue;
        }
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

// The CPUs the daemon may run on (its affinity, as taskset or a unit's
// CPUAffinity= set it), or the machine's when that cannot be read.
unsigned int usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return (unsigned int)CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Lanes: the setting, or one per CPU the daemon may use (at most 16).
unsigned int lane_count(const wsd_settings &s)
{
    if (s.http.http_threads > 0)
        return (unsigned int)s.http.http_threads;
    return std::min(16u, usable_cpus());
}

// Workers: the setting, or four per CPU the daemon may use (at least 4, at
// most 32): they serve the requests that wait on a provider, not the CPUs.
unsigned int worker_count(const wsd_settings &s)
{
    if (s.http.workers > 0)
        return (unsigned int)s.http.workers;
    return std::clamp(4 * usable_cpus(), 4u, 32u);
}

bool start_lane(front *f, lane *l, int listener, bool ipv6)
{
    const wsd_settings &s = *f->s;
    l->f = f;
    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO | MHD_USE_ERROR_LOG |
                         (ipv6 ? MHD_USE_IPv6 : 0);
    // The library's own connection limit is out of reach: only the daemon's
    // check (on_accept, making room or refusing at once) is ever reached,
    // with the connections closed to make room still open.
    l->daemon = MHD_start_daemon(
        flags, (uint16_t)s.http.port, on_accept, l, on_request, l, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_CONNECTION_LIMIT, (unsigned int)(s.http.max_connections + MAX_EVICTING),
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

} // namespace front_end
