// The daemon's log writer and the limit of repeated warnings (see
// log_limit.h).
#include "log_limit.h"

#include "log_limited.h"

#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// Keeps repeated warnings from flooding the log: lines that carry a kind and a source are counted,
// the first few in a period pass, and the rest are only summed up. GLib hands messages to writer,
// which asks log_limiter_admit and writes through write_line. A thread in flush_periods ends a
// period when no further line does. Both use state.limiter under state.lock and collect due
// summaries while holding it, but write them after letting go. wsd_log_start sets this up;
// wsd_log_stop ends the thread and writes what is still held.
std::string summary_text(unsigned held, const std::string &kind, const std::string &from, gint64 elapsed_us)
{
    // Rounds to the nearest second: 1600000 us becomes 2. Less than half a second becomes 0 and is
    // shown as 1.
    gint64 seconds = (elapsed_us + G_TIME_SPAN_SECOND / 2) / G_TIME_SPAN_SECOND;
    gchar *text = g_strdup_printf("%u more %s from %s in the last %" G_GINT64_FORMAT " s", held, kind.c_str(),
                                  from.c_str(), seconds > 0 ? seconds : 1);
    std::string out = text;
    g_free(text);
    return out;
}

} // namespace

// Ends the period for all kinds together once period_s has passed since its first line: opened at
// 10 s with a period of 60 s, it stays open until 70 s. With final set it ends at once. The caller
// guards the limiter and writes what is added to due.
void log_limiter_flush(log_limiter *l, gint64 now_us, bool final, std::vector<log_summary> *due)
{
    if (!l->open || (!final && now_us < l->start_us + (gint64)l->limits.period_s * G_TIME_SPAN_SECOND))
        return;
    gint64 elapsed = now_us - l->start_us;
    for (const auto &[kind, counts] : l->kinds) {
        for (const auto &[source, c] : counts.sources)
            if (c.held)
                due->push_back({c.level, summary_text(c.held, kind, source, elapsed)});
        if (counts.others.held)
            due->push_back(
                {counts.others.level, summary_text(counts.others.held, kind, "other sources", elapsed)});
    }
    // Also drops the counts of sources that held nothing back, so every source has its full burst
    // in the next period.
    l->kinds.clear();
    l->open = false;
}

bool log_limiter_admit(log_limiter *l, const std::string &kind, const std::string &source, GLogLevelFlags level,
                       gint64 now_us, std::vector<log_summary> *due)
{
    // Done first, so that a line arriving after the period's end is counted in a new one.
    log_limiter_flush(l, now_us, false, due);
    if (!l->open) {
        l->open = true;
        l->start_us = now_us;
    }
    log_limiter::kind_counts &counts = l->kinds[kind];
    auto it = counts.sources.find(source);
    if (it == counts.sources.end()) {
        // Bounds the memory for each kind. With a limit of 2 sources, a third is held back from
        // its first line and appears only under "other sources".
        if (counts.sources.size() >= l->limits.sources) {
            counts.others.held++;
            counts.others.level = level;
            return false;
        }
        it = counts.sources.emplace(source, log_limiter::count{}).first;
    }
    log_limiter::count &c = it->second;
    // A summary takes the level of its source's latest line.
    c.level = level;
    if (c.written < l->limits.burst) {
        c.written++;
        return true;
    }
    c.held++;
    return false;
}

bool wsd_log_target_parse(const std::string &text, wsd_log_target *target)
{
    static const std::pair<const char *, wsd_log_target> names[] = {{"auto", WSD_LOG_AUTO},
                                                                    {"journal", WSD_LOG_JOURNAL},
                                                                    {"syslog", WSD_LOG_SYSLOG},
                                                                    {"stderr", WSD_LOG_STDERR}};
    // The match is exact and case-sensitive; *target keeps its value when no name fits.
    for (const auto &[name, value] : names)
        if (text == name) {
            *target = value;
            return true;
        }
    return false;
}

namespace {

// What the logging threads and the flusher share. The lock guards stopping and limiter, and wake
// cuts the flusher's wait short.
struct log_state {
    std::mutex lock;
    std::condition_variable wake; // a period started, or stop
    bool stopping = false;
    GThread *flusher = nullptr;
    wsd_log_target target = WSD_LOG_AUTO;
    log_limiter limiter;
};
// Never destroyed: the summaries' thread may still wait on it while the
// process exits.
log_state &state = *new log_state;

const char *field_text(const GLogField *fields, gsize n, const char *key)
{
    // A negative length marks a null-terminated string in GLib. Fields with an explicit length are
    // passed over, since callers use the result as a C string.
    for (gsize i = 0; i < n; i++)
        if (!strcmp(fields[i].key, key) && fields[i].length < 0)
            return static_cast<const char *>(fields[i].value);
    return nullptr;
}

int syslog_priority(GLogLevelFlags level)
{
    // Tested from the most severe down, as a level can carry several bits: a warning with the
    // fatal flag becomes LOG_CRIT.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL))
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_CRITICAL)
        return LOG_ERR;
    if (level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    return LOG_DEBUG;
}

GLogWriterOutput write_line(GLogLevelFlags level, const GLogField *fields, gsize n)
{
    const char *domain = field_text(fields, n, "GLIB_DOMAIN");
    switch (state.target) {
    case WSD_LOG_AUTO:
        // The default writer filters by level and domain itself; the other targets have to ask
        // g_log_writer_default_would_drop.
        return g_log_writer_default(level, fields, n, nullptr);
    case WSD_LOG_JOURNAL:
        if (g_log_writer_default_would_drop(level, domain))
            return G_LOG_WRITER_HANDLED;
        if (g_log_writer_journald(level, fields, n, nullptr) == G_LOG_WRITER_HANDLED)
            return G_LOG_WRITER_HANDLED;
        // Reached when the journal did not take the line, so that it still shows up on the
        // standard streams.
        return g_log_writer_standard_streams(level, fields, n, nullptr);
    case WSD_LOG_SYSLOG: {
        if (g_log_writer_default_would_drop(level, domain))
            return G_LOG_WRITER_HANDLED;
        const char *message = field_text(fields, n, "MESSAGE");
        syslog(syslog_priority(level), "%s%s%s", domain ? domain : "", domain ? ": " : "",
               message ? message : "");
        return G_LOG_WRITER_HANDLED;
    }
    case WSD_LOG_STDERR:
        if (g_log_writer_default_would_drop(level, domain))
            return G_LOG_WRITER_HANDLED;
        return g_log_writer_standard_streams(level, fields, n, nullptr);
    }
    return G_LOG_WRITER_UNHANDLED;
}

void write_summaries(const std::vector<log_summary> &due)
{
    for (const log_summary &s : due) {
        // Syslog priorities run from 0 to 7, so one digit is enough: LOG_WARNING gives "4".
        char priority[2] = {char('0' + syslog_priority(s.level)), 0};
        const GLogField fields[] = {
            {"MESSAGE", s.text.c_str(), -1},
            {"PRIORITY", priority, -1},
            {"GLIB_DOMAIN", "wsd", -1},
        };
        // Goes past writer, so that summaries are not limited themselves and state.lock is not
        // taken.
        write_line(s.level, fields, G_N_ELEMENTS(fields));
    }
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer)
{
    const char *kind = field_text(fields, n, LOG_LIMITED_KIND_FIELD);
    const char *source = field_text(fields, n, LOG_LIMITED_SOURCE_FIELD);
    // A message without both fields is not limited and goes straight to write_line.
    if (kind && source) {
        std::vector<log_summary> due;
        bool admitted;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            bool was_open = state.limiter.open;
            admitted = log_limiter_admit(&state.limiter, kind, source, level, g_get_monotonic_time(), &due);
            // With no period open the flusher may be in its hour-long wait; waking it lets it wait
            // for this period's end instead. If the call above ended one period and opened the
            // next, the flusher wakes at the old end anyway and works out the new wait.
            if (!was_open)
                state.wake.notify_one();
        }
        // Written before the current line, so the summaries of the ended period come ahead of the
        // new one's first line.
        write_summaries(due);
        if (!admitted)
            return G_LOG_WRITER_HANDLED;
    }
    return write_line(level, fields, n);
}

// Writes each period's summaries when it ends, also when no line follows.
gpointer flush_periods(gpointer)
{
    std::unique_lock<std::mutex> guard(state.lock);
    while (!state.stopping) {
        std::vector<log_summary> due;
        log_limiter_flush(&state.limiter, g_get_monotonic_time(), false, &due);
        if (!due.empty()) {
            // Writing can be slow, and threads that log need the lock meanwhile.
            guard.unlock();
            write_summaries(due);
            guard.lock();
            // While the lock was free, stop may have been set or a period opened, and that wake-up
            // missed, so everything is looked at again before waiting.
            continue;
        }
        // The monotonic clock of GLib is the steady clock's.
        gint64 wait_us = state.limiter.open ? state.limiter.start_us +
                                                  (gint64)state.limiter.limits.period_s * G_TIME_SPAN_SECOND -
                                                  g_get_monotonic_time()
                                            : 3600 * G_TIME_SPAN_SECOND;
        // Gives up the lock while waiting. A period opened at 10 s with 60 s to run, seen at 45 s,
        // leaves a wait of 25 s; waking early only leads to another round.
        state.wake.wait_for(guard, std::chrono::microseconds(wait_us > 0 ? wait_us : 0));
    }
    return nullptr;
}

} // namespace

void wsd_log_start(wsd_log_target target, const wsd_log_limits &limits)
{
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.target = target;
        state.limiter.limits = limits;
    }
    if (target == WSD_LOG_SYSLOG)
        openlog("wsd", LOG_PID, LOG_DAEMON);
    // Comes after the target and limits are set, since writer can run from here on. GLib accepts
    // one writer function per program, so this is called once.
    g_log_set_writer_func(writer, nullptr, nullptr);
    state.flusher = g_thread_new("log-summaries", flush_periods, nullptr);
}

void wsd_log_stop(void)
{
    std::vector<log_summary> due;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.stopping = true;
        // Under the same lock as stopping, so the flusher either wrote the summaries already or
        // finds the period closed; none comes out twice.
        log_limiter_flush(&state.limiter, g_get_monotonic_time(), true, &due);
        state.wake.notify_one();
    }
    // Joined without the lock, which the thread needs to return from its wait and see stopping.
    if (state.flusher)
        g_thread_join(state.flusher);
    state.flusher = nullptr;
    write_summaries(due);
}
