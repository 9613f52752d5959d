/* The library's settings from the environment. Pure: read by whichever
 * thread starts the part that uses the setting; no lock. */
#include "library.h"

#include <cstdlib>

long analytics_positive_setting(const char *name, long fallback, long max, const char *unit)
{
    const char *s = g_getenv(name);
    if (!s || !*s)
        return fallback;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end || v <= 0 || v > max) {
        g_warning("ignoring %s=%s, using %ld%s", name, s, fallback, unit);
        return fallback;
    }
    return v;
}
