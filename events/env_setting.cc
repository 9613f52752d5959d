// Reading a setting from the environment (env_setting.h).
#include "env_setting.h"

#include <cstdlib>

// Reads a decimal number from an environment variable and returns the fallback, with a warning
// unless it is unset or empty, on trailing text or a value outside lo..hi.
gint64 env_setting(const char *name, gint64 fallback, gint64 lo, gint64 hi)
{
    const char *s = g_getenv(name);
    if (!s || !*s)
        return fallback;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (*end || v < lo || v > hi) {
        g_warning("ignoring %s=%s (%lld..%lld), using %lld", name, s, (long long)lo, (long long)hi,
                  (long long)fallback);
        return fallback;
    }
    return v;
}
