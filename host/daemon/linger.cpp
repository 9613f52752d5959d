// Lingering close: a request refused before its body was read (413 and the
// other answers given from the head alone) leaves a client still sending.
// Closing its socket then would reset the connection, and the client,
// busy sending, would lose the answer with it. So the socket (a copy of the
// library's) stays open after the answer: its sending side is shut down,
// and what the client still sends is read and dropped until it closes, for
// at most `linger_s` and `linger_bytes`. The connection keeps counting
// against the limits meanwhile. One thread, with an epoll of its own.
#include "front.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace front_end {

namespace {

void wake(lingering_state *g)
{
    uint64_t one = 1;
    if (write(g->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        g_warning("cannot wake the lingering close: %s", g_strerror(errno));
}

// Ends one lingering connection. Caller holds linger_lock.
void end_lingering(front *f, lingering_state *g, int fd)
{
    auto it = g->sockets.find(fd);
    if (it == g->sockets.end())
        return;
    connection_info *info = it->second.info;
    g->sockets.erase(it);
    epoll_ctl(g->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    connection_gone(f, info);
    close(fd);
}

// Reads and drops what came; true when the lingering is over (the client
// closed, the socket failed, or it sent more than the bound).
bool drain(int fd, lingered *l, unsigned long bound)
{
    static thread_local char scrap[16384];
    for (;;) {
        ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) {
            l->bytes += (unsigned long)n;
            if (l->bytes > bound)
                return true;
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

void linger_main(front *f)
{
    lingering_state *g = &f->lingering;
    const unsigned long bound = f->s->http.linger_bytes;
    struct epoll_event ev[64];
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(g->lock);
            if (g->quit)
                return;
            gint64 now = g_get_monotonic_time();
            gint64 soonest = 0;
            for (const auto &[fd, l] : g->sockets)
                if (!soonest || l.deadline < soonest)
                    soonest = l.deadline;
            if (soonest)
                timeout = (int)std::max<gint64>(0, (soonest - now + 999) / 1000);
        }
        int n = epoll_wait(g->epoll_fd, ev, 64, timeout);
        std::lock_guard<std::mutex> guard(g->lock);
        for (int i = 0; i < n; i++) {
            int fd = ev[i].data.fd;
            if (fd == g->wake_fd) {
                uint64_t count;
                if (read(g->wake_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                    g_warning("cannot read a lingering close's wake-up: %s", g_strerror(errno));
                continue;
            }
            auto it = g->sockets.find(fd);
            if (it != g->sockets.end() && drain(fd, &it->second, bound))
                end_lingering(f, g, fd);
        }
        gint64 now = g_get_monotonic_time();
        std::vector<int> over;
        for (const auto &[fd, l] : g->sockets)
            if (now >= l.deadline)
                over.push_back(fd);
        for (int fd : over)
            end_lingering(f, g, fd);
    }
}

} // namespace

bool linger_start(front *f)
{
    lingering_state *g = &f->lingering;
    g->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    g->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g->epoll_fd < 0 || g->wake_fd < 0)
        return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = g->wake_fd;
    if (epoll_ctl(g->epoll_fd, EPOLL_CTL_ADD, g->wake_fd, &ev) != 0)
        return false;
    g->thread = std::thread(linger_main, f);
    return true;
}

// The connection's socket (info->fd, the front's own copy) lingers; false
// when it cannot (stopping): the caller closes it.
bool linger_add(front *f, connection_info *info)
{
    lingering_state *g = &f->lingering;
    int fd = info->fd;
    shutdown(fd, SHUT_WR);
    std::lock_guard<std::mutex> guard(g->lock);
    if (g->quit || !g->thread.joinable())
        return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(g->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    g->sockets[fd] = {info, g_get_monotonic_time() + (gint64)f->s->http.linger_s * G_TIME_SPAN_SECOND, 0};
    wake(g); // it may be waiting with no deadline, or a later one
    return true;
}

// Ends every lingering connection and the thread (the lanes are closed: no
// more come).
void linger_stop(front *f)
{
    lingering_state *g = &f->lingering;
    {
        std::lock_guard<std::mutex> guard(g->lock);
        g->quit = true;
    }
    if (g->thread.joinable()) {
        wake(g);
        g->thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(g->lock);
        std::vector<int> left;
        for (const auto &[fd, l] : g->sockets)
            left.push_back(fd);
        for (int fd : left)
            end_lingering(f, g, fd);
    }
    if (g->epoll_fd >= 0)
        close(g->epoll_fd);
    if (g->wake_fd >= 0)
        close(g->wake_fd);
}

} // namespace front_end
