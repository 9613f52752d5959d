// Times in the event service's messages and requests: xs:duration and
// xs:dateTime read, UTC times and durations written.
#ifndef EVENTS_EVENT_TIMES_H
#define EVENTS_EVENT_TIMES_H

#include <glib.h>

#include <string>

// xs:duration (PnYnMnDTnHnMnS, fractions of seconds) in milliseconds;
// false when the text is not a non-negative duration.
bool parse_duration_ms(const char *text, gint64 *ms);
// A duration or an absolute xs:dateTime (with a time zone, or UTC) as a
// time in microseconds since the epoch; false when it is neither.
bool parse_time_or_duration(const char *text, gint64 now_us, gint64 *at_us);
// "2026-12-22T19:43:47.123Z"
std::string format_utc(gint64 utc_us);
// "PT12.5S"
std::string format_duration_ms(gint64 ms);

#endif
