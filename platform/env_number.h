// A whole-number setting read from the environment, the one reader of such
// settings for the modules and the analytics library (the daemon's own are
// in its settings file). Unset or empty: the fallback. A text that is not a
// base-10 number within [lo, hi] is logged and the fallback used, so a
// mistyped setting never runs the process with a value nobody chose.
#ifndef PLATFORM_ENV_NUMBER_H
#define PLATFORM_ENV_NUMBER_H

#include <glib.h>

#include <cerrno>
#include <cstdlib>

inline gint64 env_number(const char *name, gint64 fallback, gint64 lo, gint64 hi)
{
    const char *text = g_getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (*end || errno == ERANGE || value < lo || value > hi) {
        g_warning("ignoring %s=%s (not a whole number in %lld..%lld), using %lld", name, text, (long long)lo,
                  (long long)hi, (long long)fallback);
        return fallback;
    }
    return value;
}

#endif
