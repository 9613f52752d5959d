// Held answers: requests parked by operations (wsd_park, wsd_wake) and
// answers held on a timer (the failed-login slowdown). One thread keeps the
// deadlines and watches the sockets of held connections for the client going
// away; the front end is told through its fire callback, never while the
// park lock is held.
#include "wsd_park.h"

#include "wsd.h"
#include "wsd_host.h"

#include <glib.h>
#include <stdsoap2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

static_assert(WSD_PARKED == SOAP_STOP, "a parked operation returns the toolkit's no-answer code");

namespace {

// One held job. add_hold enters it in the indexes, wsd_park_commit or wsd_park_hold marks it
// committed, and finish erases it and yields its one firing. An end that comes before the commit
// waits in pending, because the worker still uses the job.
struct hold {
    uint64_t id;
    void *job;
    std::string key; // empty for a timer-only hold
    gint64 start_us;
    gint64 deadline_us;
    int fd = -1;            // watched while committed
    bool committed = false; // the worker is done with the job
    int pending = 0;        // a reason that came before the commit
    // The two iterators are valid only while keyed and timed are set; other inserts and erases in
    // a multimap leave them intact.
    std::multimap<std::string, uint64_t>::iterator key_it;
    std::multimap<gint64, uint64_t>::iterator deadline_it;
    bool keyed = false;
    bool timed = false;
};

// A copy of what the callback needs, as the hold is erased under the lock and the callback runs
// after it is released.
struct firing {
    void *job;
    int reason;
    long held_ms;
};

// What the park keeps. Everything in it is read and written under park_lock,
// but for the timer's handles (epoll_fd, event_fd, timer_thread), which
// wsd_park_start sets before the timer thread runs and wsd_park_stop
// clears after it has ended.
struct park_state {
    bool running = false;
    size_t max_parked = 0;
    size_t parked = 0; // holds with a key
    wsd_park_fire_fn fire_fn = nullptr;
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, hold> holds;
    std::unordered_map<void *, uint64_t> by_job;
    std::multimap<std::string, uint64_t> by_key;
    std::multimap<gint64, uint64_t> by_deadline;
    int epoll_fd = -1;
    int event_fd = -1;
    bool quit = false; // the timer thread is to end
    std::thread timer_thread;
};

std::mutex park_lock;
park_state park;

void poke()
{
    uint64_t one = 1;
    if (park.event_fd >= 0 && write(park.event_fd, &one, sizeof one) < 0)
        g_debug("park timer not woken: %s", g_strerror(errno));
}

// Takes a hold out of the key and deadline indexes (it fires no more on its
// own). Caller holds park_lock.
void unindex(hold &h)
{
    if (h.keyed) {
        park.by_key.erase(h.key_it);
        h.keyed = false;
    }
    if (h.timed) {
        park.by_deadline.erase(h.deadline_it);
        h.timed = false;
    }
}

// Ends a hold and says what to fire. Caller holds park_lock.
firing finish(hold &h, int reason)
{
    unindex(h);
    if (h.committed && h.fd >= 0)
        epoll_ctl(park.epoll_fd, EPOLL_CTL_DEL, h.fd, nullptr);
    if (!h.key.empty())
        park.parked--;
    firing f{h.job, reason, (long)((g_get_monotonic_time() - h.start_us) / 1000)};
    park.by_job.erase(h.job);
    park.holds.erase(h.id);
    return f;
}

// A reason for a hold to end: fires it when the worker is done with the
// job, else keeps the reason for the commit. Caller holds park_lock.
void end_or_defer(hold &h, int reason, std::vector<firing> *out)
{
    if (h.committed) {
        out->push_back(finish(h, reason));
    } else {
        // Leaving the deadline index also lets the loop in timer_main move on to the next hold.
        unindex(h);
        // The first reason wins: a hold woken before its commit stays woken even if wsd_park_stop
        // comes next.
        if (!h.pending)
            h.pending = reason;
    }
}

void fire_all(const std::vector<firing> &fs)
{
    for (const firing &f : fs)
        park.fire_fn(f.job, f.reason, f.held_ms);
}

hold &add_hold(void *job, const std::string &key, int timeout_ms)
{
    uint64_t id = park.next_id++;
    hold &h = park.holds[id];
    h.id = id;
    h.job = job;
    h.key = key;
    h.start_us = g_get_monotonic_time();
    h.deadline_us = h.start_us + (gint64)(timeout_ms > 0 ? timeout_ms : 0) * 1000;
    h.deadline_it = park.by_deadline.emplace(h.deadline_us, id);
    h.timed = true;
    if (!key.empty()) {
        h.key_it = park.by_key.emplace(key, id);
        h.keyed = true;
        park.parked++;
    }
    park.by_job[job] = id;
    return h;
}

void watch(hold &h, int fd)
{
    h.fd = fd;
    if (fd < 0)
        return;
    struct epoll_event ev = {};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = h.id;
    if (epoll_ctl(park.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        g_debug("held connection not watched: %s", g_strerror(errno));
        h.fd = -1;
    }
}

void timer_main()
{
    for (;;) {
        int wait_ms;
        {
            std::lock_guard<std::mutex> guard(park_lock);
            if (park.quit)
                return;
            wait_ms = -1;
            if (!park.by_deadline.empty()) {
                gint64 left = park.by_deadline.begin()->first - g_get_monotonic_time();
                wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
            }
        }
        struct epoll_event events[64];
        int n = epoll_wait(park.epoll_fd, events, 64, wait_ms);
        std::vector<firing> out;
        {
            std::lock_guard<std::mutex> guard(park_lock);
            for (int i = 0; i < n; i++) {
                if (events[i].data.u64 == 0) {
                    uint64_t count;
                    if (read(park.event_fd, &count, sizeof count) < 0)
                        g_debug("park timer: %s", g_strerror(errno));
                    continue;
                }
                auto it = park.holds.find(events[i].data.u64);
                if (it != park.holds.end())
                    out.push_back(finish(it->second, WSD_PARK_DROPPED));
            }
            gint64 now = g_get_monotonic_time();
            while (!park.by_deadline.empty() && park.by_deadline.begin()->first <= now) {
                hold &h = park.holds[park.by_deadline.begin()->second];
                end_or_defer(h, h.key.empty() ? (int)WSD_PARK_DELAYED : (int)WSD_PARK_TIMED_OUT, &out);
            }
        }
        fire_all(out);
    }
}

wsd_request_state *state_of(struct soap *soap)
{
    return soap ? wsd_request(soap) : nullptr;
}

} // namespace

bool wsd_park_start(size_t max_held, wsd_park_fire_fn fire)
{
    std::lock_guard<std::mutex> guard(park_lock);
    if (park.running)
        return true;
    park.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    park.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (park.epoll_fd < 0 || park.event_fd < 0 ||
        epoll_ctl(park.epoll_fd, EPOLL_CTL_ADD, park.event_fd, &ev) != 0) {
        g_warning("held answers: %s", g_strerror(errno));
        if (park.epoll_fd >= 0)
            close(park.epoll_fd);
        if (park.event_fd >= 0)
            close(park.event_fd);
        park.epoll_fd = park.event_fd = -1;
        return false;
    }
    park.max_parked = max_held;
    park.fire_fn = fire;
    park.quit = false;
    park.running = true;
    park.timer_thread = std::thread(timer_main);
    return true;
}

void wsd_park_stop(void)
{
    std::vector<firing> out;
    {
        std::lock_guard<std::mutex> guard(park_lock);
        if (!park.running)
            return;
        park.running = false;
        std::vector<uint64_t> ids;
        for (auto &[id, h] : park.holds)
            ids.push_back(id);
        for (uint64_t id : ids)
            end_or_defer(park.holds[id], WSD_PARK_DROPPED, &out);
        park.quit = true;
    }
    poke();
    park.timer_thread.join();
    fire_all(out);
    std::lock_guard<std::mutex> guard(park_lock);
    close(park.epoll_fd);
    close(park.event_fd);
    park.epoll_fd = park.event_fd = -1;
}

void wsd_park_commit(void *job, int fd)
{
    std::vector<firing> out;
    {
        std::lock_guard<std::mutex> guard(park_lock);
        auto it = park.by_job.find(job);
        if (it == park.by_job.end())
            return;
        hold &h = park.holds[it->second];
        h.committed = true;
        if (h.pending || !park.running)
            out.push_back(finish(h, h.pending ? h.pending : WSD_PARK_DROPPED));
        else
            watch(h, fd);
    }
    fire_all(out);
}

void wsd_park_hold(void *job, int fd, int delay_ms)
{
    {
        std::lock_guard<std::mutex> guard(park_lock);
        if (park.running && !park.by_job.count(job)) {
            hold &h = add_hold(job, std::string(), delay_ms);
            h.committed = true;
            watch(h, fd);
            poke();
            return;
        }
    }
    // Not held (stopping): the answer goes out at once.
    park.fire_fn(job, WSD_PARK_DELAYED, 0);
}

size_t wsd_park_count(void)
{
    std::lock_guard<std::mutex> guard(park_lock);
    return park.holds.size();
}

extern "C" int wsd_park(struct soap *soap, const char *wake_key, int timeout_ms)
{
    wsd_request_state *state = state_of(soap);
    const char *why = nullptr;
    if (!state || !state->park_job || !wake_key || !*wake_key) {
        why = "The request cannot be held";
    } else {
        std::lock_guard<std::mutex> guard(park_lock);
        if (!park.running || park.by_job.count(state->park_job))
            why = "The request cannot be held";
        else if (park.parked >= park.max_parked)
            why = "Too many requests are held";
        else {
            add_hold(state->park_job, wake_key, timeout_ms);
            state->parked = true;
        }
    }
    if (why)
        return soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, why);
    poke();
    return WSD_PARKED;
}

extern "C" void wsd_wake(const char *wake_key)
{
    if (!wake_key)
        return;
    std::vector<firing> out;
    {
        std::lock_guard<std::mutex> guard(park_lock);
        std::vector<uint64_t> ids;
        auto range = park.by_key.equal_range(wake_key);
        for (auto it = range.first; it != range.second; ++it)
            ids.push_back(it->second);
        for (uint64_t id : ids)
            end_or_defer(park.holds[id], WSD_PARK_WOKEN, &out);
    }
    fire_all(out);
}

extern "C" int wsd_park_reason(struct soap *soap)
{
    wsd_request_state *state = state_of(soap);
    return state ? state->park_reason : WSD_PARK_NONE;
}

extern "C" long wsd_parked_ms(struct soap *soap)
{
    wsd_request_state *state = state_of(soap);
    return state ? state->parked_ms : 0;
}
