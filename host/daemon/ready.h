// Telling the service manager that the daemon serves.
#ifndef HOST_DAEMON_READY_H
#define HOST_DAEMON_READY_H

// Sends READY=1 to systemd when the daemon runs as a Type=notify unit (built
// with libsystemd; a no-op elsewhere). Call once requests are answered.
void wsd_notify_ready(void);

#endif
