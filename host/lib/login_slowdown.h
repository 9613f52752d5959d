// The slowing down of repeated failed logins: each address's failures in a
// window are counted, and the answer to a refused login is held back longer
// the more recent failures its address has (the front end holds it, without
// a worker).
#ifndef HOST_LOGIN_SLOWDOWN_H
#define HOST_LOGIN_SLOWDOWN_H

#include "wsd_host.h"

#include <glib.h>

#include <cstddef>
#include <deque>
#include <map>
#include <string>

struct wsd_slowdown_settings {
    int step_ms = 500; // delay added per recent failure after the first
    int window_s = 60; // failures are counted over this
    int max_ms = 5000; // the delay never exceeds this
};

// The delay (ms) before answering a refused login from an address with
// the given number of failures in the window, this one included.
int wsd_failure_delay_ms(int recent_failures, int step_ms, int max_ms);

// Recent failures per address, bounded in addresses and in failures kept
// per address. The clock is passed in (monotonic, us).
struct wsd_failure_table {
    static constexpr size_t MAX_ADDRESSES = 4096;
    static constexpr size_t MAX_PER_ADDRESS = 1024;
    std::map<std::string, std::deque<gint64>> times;
};
// Counts a failure of an address at now_us; returns its failures in the
// window, this one included.
int wsd_failure_note(wsd_failure_table *table, const std::string &peer, gint64 now_us, gint64 window_us);

void wsd_slowdown_configure(const wsd_slowdown_settings &settings);

// Logs a refused login (never its secret: name, address, mechanism and
// reason only, rate-limited per address) and sets the delay of the answer.
void wsd_refuse_login(wsd_request_state *state, const std::string &peer, const char *name, const char *how,
                      const char *why);

#endif
