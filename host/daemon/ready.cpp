// Readiness for systemd (Type=notify). Without libsystemd, or outside a
// notify unit, only the ready file tells.
#include "ready.h"

#ifdef WSD_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <glib.h>

#include <cstring>

void wsd_notify_ready(void)
{
#ifdef WSD_WITH_SYSTEMD
    int r = sd_notify(0, "READY=1");
    if (r < 0)
        g_warning("cannot tell systemd that the daemon is ready: %s", strerror(-r));
#endif
}
