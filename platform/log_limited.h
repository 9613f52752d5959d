// Log lines of a repeated warning: each names its kind (a plural noun, as
// the summary of suppressed lines says it: "refused logins") and its source
// (a client address, a rule provider). The wsd daemon writes the first such
// lines of a kind from a source and then, per period, one summary of the
// ones it held back; elsewhere they are ordinary log lines.
#ifndef PLATFORM_LOG_LIMITED_H
#define PLATFORM_LOG_LIMITED_H

#include <glib.h>

#define LOG_LIMITED_KIND_FIELD "WSD_LOG_KIND"
#define LOG_LIMITED_SOURCE_FIELD "WSD_LOG_SOURCE"

#ifdef G_LOG_DOMAIN
#define LOG_LIMITED_DOMAIN G_LOG_DOMAIN
#else
#define LOG_LIMITED_DOMAIN NULL
#endif

// LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "refused logins", peer, "format", ...)
#define LOG_LIMITED(level, kind, source, ...)                                                                   \
    g_log_structured(LOG_LIMITED_DOMAIN, level, LOG_LIMITED_KIND_FIELD, kind, LOG_LIMITED_SOURCE_FIELD, source, \
                     "MESSAGE", __VA_ARGS__)

#endif
