// Times in the event service's messages and requests (event_times.h).
#include "event_times.h"

#include "glib_ptr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Converts between the text forms of times and integers: durations are in milliseconds, points in
// time in microseconds since the epoch. parse_time_or_duration hands texts that start with 'P' to
// parse_duration_ms and adds the result to the caller's now_us. Both readers return false on bad
// text, and their output is then not to be used. Years and months have no fixed length, so they
// count as 365 and 30 days.
bool parse_duration_ms(const char *text, gint64 *ms)
{
    if (!text)
        return false;
    const char *p = text;
    while (g_ascii_isspace(*p))
        p++;
    if (*p++ != 'P')
        return false;
    bool time = false, any = false;
    double total = 0;
    while (*p && !g_ascii_isspace(*p)) {
        if (*p == 'T') {
            if (time)
                return false;
            time = true;
            p++;
            continue;
        }
        char *end = nullptr;
        // Checked before g_ascii_strtod, which would also take a sign, "inf" or "nan".
        if (!g_ascii_isdigit(*p))
            return false;
        double v = g_ascii_strtod(p, &end);
        if (end == p || !std::isfinite(v))
            return false;
        bool fraction = memchr(p, '.', size_t(end - p)) != nullptr;
        char unit = *end;
        double scale;
        // The letter M depends on the side of the T: P1M is 30 days, PT1M is 60 seconds.
        if (!time && unit == 'Y')
            scale = 365 * 86400.0;
        else if (!time && unit == 'M')
            scale = 30 * 86400.0;
        else if (!time && unit == 'D')
            scale = 86400.0;
        else if (time && unit == 'H')
            scale = 3600.0;
        else if (time && unit == 'M')
            scale = 60.0;
        else if (time && unit == 'S')
            scale = 1.0;
        else
            return false;
        if (fraction && unit != 'S')
            return false;
        total += v * scale;
        any = true;
        // The unit was one of the known letters, so end is not the terminator and stepping past it
        // stays within the text.
        p = end + 1;
    }
    while (g_ascii_isspace(*p))
        p++;
    // The limit of 1e12 seconds keeps later sums in range: it is 1e15 ms, or 1e18 microseconds,
    // and a gint64 holds about 9.2e18.
    if (!any || *p || total > 1e12)
        return false;
    *ms = gint64(std::llround(total * 1000));
    return true;
}

bool parse_time_or_duration(const char *text, gint64 now_us, gint64 *at_us)
{
    if (!text)
        return false;
    while (g_ascii_isspace(*text))
        text++;
    gint64 ms;
    if (*text == 'P') {
        if (!parse_duration_ms(text, &ms))
            return false;
        *at_us = now_us + ms * 1000;
        return true;
    }
    GTimeZone *utc = g_time_zone_new_utc();
    gchar *trimmed = g_strstrip(g_strdup(text));
    // The UTC zone applies only when the text names none; an offset in the text wins.
    GDateTime *dt = g_date_time_new_from_iso8601(trimmed, utc);
    g_free(trimmed);
    g_time_zone_unref(utc);
    if (!dt)
        return false;
    *at_us = g_date_time_to_unix(dt) * G_USEC_PER_SEC + g_date_time_get_microsecond(dt);
    g_date_time_unref(dt);
    return true;
}

std::string format_utc(gint64 utc_us)
{
    GDateTime *dt = g_date_time_new_from_unix_utc(utc_us / G_USEC_PER_SEC);
    // GLib returns null for a time outside the years it can represent, and the epoch is written
    // instead.
    if (!dt)
        return "1970-01-01T00:00:00Z";
    gchar *s = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
    g_date_time_unref(dt);
    char ms[8];
    // Microseconds are cut, not rounded: 123999 gives ".123Z".
    snprintf(ms, sizeof ms, ".%03dZ", int((utc_us % G_USEC_PER_SEC) / 1000));
    std::string out = std::string(s) + ms;
    g_free(s);
    return out;
}

std::string format_duration_ms(gint64 ms)
{
    char buf[64];
    // 12500 gives "PT12.500S" and 12000 gives "PT12S".
    if (ms % 1000)
        snprintf(buf, sizeof buf, "PT%lld.%03lldS", (long long)(ms / 1000), (long long)(ms % 1000));
    else
        snprintf(buf, sizeof buf, "PT%lldS", (long long)(ms / 1000));
    return buf;
}
