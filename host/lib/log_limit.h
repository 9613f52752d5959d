// The daemon's log: where it goes (the system journal, syslog or standard
// error) and the rate limit of repeated warnings (platform/log_limited.h):
// per kind and source, the first lines of a period are written, the rest
// counted, and at the period's end one line says how many were held back:
// "N more refused logins from A in the last M s".
#ifndef HOST_LOG_LIMIT_H
#define HOST_LOG_LIMIT_H

#include <glib.h>

#include <map>
#include <string>
#include <vector>

struct wsd_log_limits {
    int period_s = 60;     // lines are counted over this
    unsigned burst = 5;    // lines of one kind from one source written per period
    unsigned sources = 16; // sources of one kind with lines of their own per period; the others share one count
};

// The limiter itself, with the clock passed in (monotonic, us).
struct log_limiter {
    struct count {
        unsigned written = 0;
        unsigned held = 0;
        GLogLevelFlags level = G_LOG_LEVEL_MESSAGE;
    };
    struct kind_counts {
        std::map<std::string, count> sources;
        count others; // sources beyond the limit
    };
    wsd_log_limits limits;
    bool open = false; // a period is running
    gint64 start_us = 0;
    std::map<std::string, kind_counts> kinds;
};

struct log_summary {
    GLogLevelFlags level;
    std::string text;
};

// Whether a line of the kind from the source is written at now_us. The
// summaries of a period that ended are appended to *due first.
bool log_limiter_admit(log_limiter *limiter, const std::string &kind, const std::string &source,
                       GLogLevelFlags level, gint64 now_us, std::vector<log_summary> *due);
// Ends the period when it is over by now_us (or at once when final) and
// appends its summaries.
void log_limiter_flush(log_limiter *limiter, gint64 now_us, bool final, std::vector<log_summary> *due);

enum wsd_log_target {
    WSD_LOG_AUTO, // the journal when standard error is connected to it, else standard error
    WSD_LOG_JOURNAL,
    WSD_LOG_SYSLOG,
    WSD_LOG_STDERR,
};
// "auto", "journal", "syslog" or "stderr"; false for anything else.
bool wsd_log_target_parse(const std::string &text, wsd_log_target *target);

// Sends the process's log to the target with the limits. Call once, early.
void wsd_log_start(wsd_log_target target, const wsd_log_limits &limits);
// Writes the summaries still due and stops the periodic ones.
void wsd_log_stop(void);

#endif
