// What the kernel says a TCP peer has sent on a socket (TCP_INFO): it sees
// the bytes that no reader has taken yet.
#ifndef HOST_DAEMON_TCP_RECEIVED_H
#define HOST_DAEMON_TCP_RECEIVED_H

#include <cstdint>

struct tcp_received {
    bool bytes_known = false; // the kernel counts bytes (Linux 4.1 on)
    uint64_t bytes = 0;       // received on the connection in all
    int64_t quiet_ms = 0;     // since its last data (or its handshake, when none came)
};

// False when the kernel does not tell (not TCP, or too old).
bool tcp_received_read(int fd, tcp_received *out);

#endif
