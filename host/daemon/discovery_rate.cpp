// The token buckets of WS-Discovery answers (see discovery_rate.h).
#include "discovery_rate.h"

#include <algorithm>

namespace {

constexpr gint64 ONE = 1000000; // a token, in the buckets' millionths

gint64 capacity(unsigned burst)
{
    return gint64(burst) * ONE;
}

// The bucket's level at now_us: refilled by rate tokens a second, at most full.
gint64 refilled(const wsd_rate_bucket &b, unsigned rate, unsigned burst, gint64 now_us)
{
    const gint64 full = capacity(burst);
    const gint64 elapsed = std::max<gint64>(0, now_us - b.at_us);
    if (rate == 0 || elapsed >= (full - b.level) / rate + 1)
        return full;
    return std::min(full, b.level + elapsed * rate);
}

// Sources whose bucket is full again are forgotten, once a second.
void sweep(wsd_discovery_limiter *l, gint64 now_us)
{
    if (now_us - l->swept_us < G_TIME_SPAN_SECOND)
        return;
    l->swept_us = now_us;
    const gint64 full = capacity(l->rates.source_burst);
    for (auto it = l->sources.begin(); it != l->sources.end();)
        it = refilled(it->second, l->rates.source_rate, l->rates.source_burst, now_us) >= full
                 ? l->sources.erase(it)
                 : std::next(it);
}

// The levels of the source's bucket and of the one of all at now_us.
struct levels {
    gint64 source, all;
};

levels levels_at(wsd_discovery_limiter *l, guint32 source, gint64 now_us)
{
    if (!l->started) {
        l->started = true;
        l->all = wsd_rate_bucket{capacity(l->rates.burst), now_us};
        l->swept_us = now_us;
    }
    sweep(l, now_us);
    auto known = l->sources.find(source);
    return levels{known == l->sources.end()
                      ? capacity(l->rates.source_burst)
                      : refilled(known->second, l->rates.source_rate, l->rates.source_burst, now_us),
                  refilled(l->all, l->rates.rate, l->rates.burst, now_us)};
}

} // namespace

wsd_discovery_admission wsd_discovery_check(wsd_discovery_limiter *l, guint32 source, gint64 now_us)
{
    const levels at = levels_at(l, source, now_us);
    if (at.source < ONE) {
        l->over_source++;
        return WSD_DISCOVERY_OVER_SOURCE;
    }
    if (at.all < ONE) {
        l->over_all++;
        return WSD_DISCOVERY_OVER_ALL;
    }
    return WSD_DISCOVERY_ANSWER;
}

void wsd_discovery_take(wsd_discovery_limiter *l, guint32 source, gint64 now_us)
{
    const levels at = levels_at(l, source, now_us);
    l->all = wsd_rate_bucket{std::max<gint64>(0, at.all - ONE), now_us};
    l->sources[source] = wsd_rate_bucket{std::max<gint64>(0, at.source - ONE), now_us};
    l->answered++;
}

wsd_discovery_admission wsd_discovery_admit(wsd_discovery_limiter *l, guint32 source, gint64 now_us)
{
    const wsd_discovery_admission admitted = wsd_discovery_check(l, source, now_us);
    if (admitted == WSD_DISCOVERY_ANSWER)
        wsd_discovery_take(l, source, now_us);
    return admitted;
}
