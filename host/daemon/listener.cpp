// The listening socket the lanes share: the address it is bound to (an
// IPv4 or IPv6 address or a host name's first address), the socket itself,
// and the open files limit raised for the connections it will take. The
// main thread, at start-up.
#include "front.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace front_end {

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

} // namespace front_end
