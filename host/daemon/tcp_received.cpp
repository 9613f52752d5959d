// Reads TCP_INFO with the kernel's own record of it (linux/tcp.h, which the
// C library's netinet/tcp.h cannot be included with): the byte count came
// with Linux 4.1, so the length the kernel gives says which fields it
// filled.
#include "tcp_received.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

bool tcp_received_read(int fd, tcp_received *out)
{
    struct tcp_info ti = {};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return false;
    if (len < offsetof(struct tcp_info, tcpi_last_data_recv) + sizeof ti.tcpi_last_data_recv)
        return false;
    out->quiet_ms = ti.tcpi_last_data_recv;
    out->bytes_known = len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received;
    out->bytes = out->bytes_known ? ti.tcpi_bytes_received : 0;
    return true;
}
