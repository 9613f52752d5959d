// The open connections: their table (front::watched, under watch_lock), the
// limits on them and how room is made at a limit, and the watch of their
// time bounds. At `max_connections`, or at `max_connections_per_address`
// from one client address, a new connection is taken when an idle one (one
// that has sent nothing yet, or sits between requests) can be closed for it,
// the one idle longest first; otherwise it is closed at once. The watch
// closes a connection that sends no byte within `first_byte_timeout_s` and
// one whose request head is late. Whether a client sent anything is read
// from the kernel (TCP_INFO), which sees bytes the library has not parsed.
#include "front.h"

#include "log_limited.h"
#include "tcp_received.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace front_end {

namespace {

// The kernel's clock for a socket's last data is coarse (jiffies).
constexpr gint64 KERNEL_CLOCK_MS = 20;

// The new connection has not sent a byte (false when the kernel does not
// tell: it is then left to its other bounds).
bool sent_nothing(const connection_info *info, gint64 now)
{
    tcp_received r;
    if (!tcp_received_read(info->fd, &r))
        return false;
    if (r.bytes_known)
        return r.bytes == 0;
    return r.quiet_ms + KERNEL_CLOCK_MS >= (now - info->opened_us) / 1000;
}

// The connection, idle since then by its lane's account, has received no
// byte of a request meanwhile: none at all since it opened, or none since
// its last answer (by the kernel's coarse clock).
bool still_idle(const connection_info *info, gint64 since, gint64 now)
{
    if (since == info->opened_us)
        return sent_nothing(info, now);
    tcp_received r;
    if (!tcp_received_read(info->fd, &r))
        return false;
    return r.quiet_ms + KERNEL_CLOCK_MS >= (now - since) / 1000;
}

// The idle connection (of the address, when given) idle longest and not
// closing yet; nullptr when there is none. Caller holds watch_lock.
connection_info *oldest_idle(front *f, const std::string *address, gint64 now)
{
    for (size_t looks = 0; looks <= f->watched.size(); looks++) {
        connection_info *oldest = nullptr;
        gint64 oldest_since = 0;
        for (connection_info *info : f->watched) {
            gint64 since = info->idle_since.load();
            if (!since || info->evicted || (oldest && since >= oldest_since) ||
                (address && info->peer != *address))
                continue;
            oldest = info;
            oldest_since = since;
        }
        if (!oldest || still_idle(oldest, oldest_since, now))
            return oldest;
        // A request is coming in on it that its lane has not seen yet: not
        // idle (its lane marks it idle again once it is answered).
        oldest->idle_since.compare_exchange_strong(oldest_since, 0);
    }
    return nullptr;
}

// Closes an idle connection (of the address, when given) for a new one;
// false when none can be. Caller holds watch_lock. The library sees the
// socket shut down and closes it; until then it counts as closing.
bool make_room(front *f, const std::string *address, gint64 now)
{
    if (f->evicting >= MAX_EVICTING)
        return false;
    connection_info *idle = oldest_idle(f, address, now);
    if (!idle)
        return false;
    idle->evicted = true;
    f->evicting++;
    f->addresses[idle->peer].evicting++;
    shutdown(idle->fd, SHUT_RDWR);
    return true;
}

// Said at most once a minute: a flood of connections is no flood of logs.
void say_full(front *f, bool made_room)
{
    static std::atomic<gint64> said{-61 * G_TIME_SPAN_SECOND};
    gint64 now = g_get_monotonic_time(), last = said.load();
    if (now - last > 60 * G_TIME_SPAN_SECOND && said.compare_exchange_strong(last, now))
        g_message(made_room
                      ? "%d connections open, the most allowed: idle ones are closed to make room"
                      : "%d connections open, the most allowed, none of them idle: new connections are closed",
                  f->s->http.max_connections);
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

// The earlier of the connection's two deadlines (0: none).
gint64 next_deadline(const connection_info *info)
{
    gint64 head = info->head_deadline.load(), silent = info->silent_deadline.load();
    if (!head || (silent && silent < head))
        return silent;
    return head;
}

// Counts a connection let in: from on_accept on, so that lanes letting
// connections in at once see each other's. Caller holds watch_lock.
void count_in(front *f, const std::string &address, int by)
{
    auto a = f->addresses.try_emplace(address).first;
    a->second.open += by;
    if (a->second.open <= 0)
        f->addresses.erase(a);
    f->connections += by;
}

// The connection the lane let in last was never opened (the library failed
// to take it): no longer counted. Caller holds watch_lock.
void forget_admitted(front *f, lane *l)
{
    if (!l->admitted)
        return;
    l->admitted = false;
    count_in(f, l->admitted_address, -1);
}

// A new connection, counted when it was let in: into the table, its first
// byte and its request head watched.
void connection_open(front *f, lane *l, connection_info *info)
{
    const wsd_http_settings &s = f->s->http;
    info->opened_us = g_get_monotonic_time();
    info->idle_since.store(info->opened_us);
    if (s.first_byte_timeout_s > 0 && s.first_byte_timeout_s < s.request_timeout_s)
        info->silent_deadline.store(info->opened_us + (gint64)s.first_byte_timeout_s * G_TIME_SPAN_SECOND);
    info->head_deadline.store(info->opened_us + (gint64)s.request_timeout_s * G_TIME_SPAN_SECOND);
    gint64 deadline = next_deadline(info);
    {
        std::lock_guard<std::mutex> guard(f->watch_lock);
        if (l->admitted && l->admitted_address == info->peer)
            l->admitted = false;
        else
            count_in(f, info->peer, 1); // let in some other way
        f->watched.insert(info);
        info->in_watch = true;
        gint64 next = f->watch_next.load();
        if (next && deadline >= next)
            return;
    }
    f->watch_wake.notify_one();
}

} // namespace

// Sets the time by which the connection's next request head must be in (0:
// none, the head is in). Twice per request, on the connection's lane: no
// lock, unless the watch must wake sooner than it would (a deadline sooner
// than the watch's next, or the watch is looking at the connections now
// and may have missed it: watch_next 0).
void watch_head(front *f, connection_info *info, gint64 deadline)
{
    info->head_deadline.store(deadline);
    if (!deadline)
        return;
    gint64 next = f->watch_next.load();
    if (next && deadline >= next)
        return;
    {
        // Taken so that the watch is either before its look (it sees the
        // deadline) or waiting (it is woken).
        std::lock_guard<std::mutex> guard(f->watch_lock);
    }
    f->watch_wake.notify_one();
}

// The connection is gone (closed by the library, or its lingering over):
// out of the table and the counts. The caller closes its socket, if its own.
void connection_gone(front *f, connection_info *info)
{
    {
        std::lock_guard<std::mutex> guard(f->watch_lock);
        f->watched.erase(info);
        info->in_watch = false;
        if (info->evicted) {
            f->addresses[info->peer].evicting--;
            f->evicting--;
        }
        count_in(f, info->peer, -1);
    }
    delete info;
}

// Closes connections that sent nothing within their first-byte time and
// those whose request head is late: shut down, the library sees the socket
// fail and closes it (the socket stays open until the library's close
// notice, which takes the connection out of the table first).
void watch_main(front *f)
{
    const int silent_s = f->s->http.first_byte_timeout_s;
    std::unique_lock<std::mutex> guard(f->watch_lock);
    while (!f->watch_quit) {
        // Looking: a deadline set from now on wakes the watch again.
        f->watch_next.store(0);
        gint64 now = g_get_monotonic_time();
        gint64 next = 0;
        for (connection_info *info : f->watched) {
            gint64 silent = info->silent_deadline.load();
            // Unless its request line came meanwhile (its lane clears it).
            if (silent && now >= silent && info->silent_deadline.compare_exchange_strong(silent, 0) &&
                sent_nothing(info, now)) {
                LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "silent connections", info->peer.c_str(),
                            "connection from %s sent nothing in %d s; closed", info->peer.c_str(), silent_s);
                info->head_deadline.store(0);
                shutdown(info->fd, SHUT_RDWR);
                continue;
            }
            gint64 deadline = info->head_deadline.load();
            if (deadline && now >= deadline) {
                // Unless the head came (or a new deadline was set) meanwhile.
                if (info->head_deadline.compare_exchange_strong(deadline, 0)) {
                    g_message("request head from %s took too long to arrive; closed", info->peer.c_str());
                    shutdown(info->fd, SHUT_RDWR);
                }
                continue;
            }
            gint64 soonest = next_deadline(info);
            if (soonest && (!next || soonest < next))
                next = soonest;
        }
        f->watch_next.store(next);
        if (next)
            f->watch_wake.wait_for(guard, std::chrono::microseconds(std::max<gint64>(next - now, 1000)));
        else
            f->watch_wake.wait(guard);
    }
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
        connection_open(f, l, info);
        return;
    }
    auto *info = static_cast<connection_info *>(*socket_context);
    *socket_context = nullptr;
    if (!info)
        return;
    // Refused before its body was read: the socket (a copy of it, the
    // library closes its own) lingers while the client still sends.
    if (info->linger && f->s->http.linger_s > 0) {
        int copy = fcntl(info->fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            {
                std::lock_guard<std::mutex> guard(f->watch_lock);
                info->fd = copy;
            }
            if (linger_add(f, info))
                return;
            close(copy);
        }
    }
    connection_gone(f, info);
}

// A new connection is taken while there is room for it, or room can be made
// (above); else it is closed at once (the library's own limit would leave it
// waiting in the listen queue).
enum MHD_Result on_accept(void *cls, const struct sockaddr *sa, socklen_t)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    const wsd_http_settings &s = f->s->http;
    std::string address = address_text(sa, false);
    gint64 now = g_get_monotonic_time();
    std::lock_guard<std::mutex> guard(f->watch_lock);
    forget_admitted(f, l);
    auto a = f->addresses.find(address);
    if (a != f->addresses.end() && a->second.open - a->second.evicting >= s.max_connections_per_address &&
        !make_room(f, &address, now)) {
        LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "connections refused", address.c_str(),
                    "%d connections from %s open, the most from one address, none of them idle: "
                    "a new one is closed",
                    s.max_connections_per_address, address.c_str());
        return MHD_NO;
    }
    if (f->connections - f->evicting >= s.max_connections) {
        bool made = make_room(f, nullptr, now);
        say_full(f, made);
        if (!made)
            return MHD_NO;
    }
    count_in(f, address, 1);
    l->admitted = true;
    l->admitted_address = std::move(address);
    return MHD_YES;
}

} // namespace front_end
