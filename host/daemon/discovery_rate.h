// The rate of WS-Discovery answers (ProbeMatches, ResolveMatches): a token
// bucket per source address and one for all, so that the device cannot be
// made to flood a network, or one address, with answers to spoofed or
// repeated requests. A request is answered when both buckets hold a token.
// A source's bucket is kept only until it is full again (a full bucket is
// as good as none), so the sources held are bounded by the answers of the
// last seconds, not by the addresses that send. The clock is passed in.
#ifndef HOST_DAEMON_DISCOVERY_RATE_H
#define HOST_DAEMON_DISCOVERY_RATE_H

#include <glib.h>

#include <unordered_map>

struct wsd_discovery_rates {
    unsigned source_rate = 20;  // answers a second to one address
    unsigned source_burst = 20; // answers to one address at once
    unsigned rate = 200;        // answers a second in all
    unsigned burst = 200;       // answers at once in all
};

// Tokens in millionths, refilled by the elapsed microseconds times the rate.
struct wsd_rate_bucket {
    gint64 level = 0;
    gint64 at_us = 0;
};

struct wsd_discovery_limiter {
    wsd_discovery_rates rates;
    bool started = false; // the bucket of all is full at the first request
    wsd_rate_bucket all;
    std::unordered_map<guint32, wsd_rate_bucket> sources; // by IPv4 address; absent: full
    gint64 swept_us = 0;
    unsigned long long answered = 0, over_source = 0, over_all = 0;
};

enum wsd_discovery_admission {
    WSD_DISCOVERY_ANSWER,
    WSD_DISCOVERY_OVER_SOURCE, // the source's bucket is empty
    WSD_DISCOVERY_OVER_ALL,    // the bucket of all is empty
};

// Whether a request from the address (network order) may be answered at
// now_us (monotonic): a refusal is counted; nothing is taken, so that a
// request can be checked before it is read and only an answer costs.
wsd_discovery_admission wsd_discovery_check(wsd_discovery_limiter *limiter, guint32 source, gint64 now_us);
// Takes a token of both buckets for an answer to the address, checked at
// the same now_us.
void wsd_discovery_take(wsd_discovery_limiter *limiter, guint32 source, gint64 now_us);
// Both: checks and, when it may, takes.
wsd_discovery_admission wsd_discovery_admit(wsd_discovery_limiter *limiter, guint32 source, gint64 now_us);

#endif
