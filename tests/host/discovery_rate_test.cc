// The rate of WS-Discovery answers: one address flooding gets its burst and
// its rate, others are still answered, all together get the total's, and
// the sources held stay bounded however many addresses send.
#include "discovery_rate.h"

#include <gtest/gtest.h>

namespace {

const gint64 S = G_TIME_SPAN_SECOND;
const guint32 A = 0x0100007f, B = 0x0200007f; // 127.0.0.1, 127.0.0.2 (network order)

} // namespace

TEST(DiscoveryRate, OneAddressFloodingGetsItsBurstAndRate)
{
    wsd_discovery_limiter l; // 20 at once and 20 a second per address, 200 and 200 in all
    const gint64 T = 1000 * S;
    int answered = 0, others = 0;
    // 5000 Probes within a second from one address, one from another now and then.
    for (int i = 0; i < 5000; i++) {
        const gint64 at = T + gint64(i) * 200;
        answered += wsd_discovery_admit(&l, A, at) == WSD_DISCOVERY_ANSWER;
        if (i % 1000 == 999)
            others += wsd_discovery_admit(&l, B, at) == WSD_DISCOVERY_ANSWER;
    }
    // 20 at once, then one each 50 ms: 19 more before the second is over.
    EXPECT_EQ(answered, 39);
    EXPECT_EQ(others, 5) << "another address is not held back";
    EXPECT_EQ(l.over_source, 5000u - 39u);
    EXPECT_EQ(l.over_all, 0u);
    EXPECT_EQ(l.answered, 44u);
    // Refused requests took nothing: 100 ms after the last answer (at
    // 950 ms) two tokens are there, and after a quiet second the whole burst.
    EXPECT_EQ(wsd_discovery_admit(&l, A, T + S + 50000), WSD_DISCOVERY_ANSWER);
    EXPECT_EQ(wsd_discovery_admit(&l, A, T + S + 50000), WSD_DISCOVERY_ANSWER);
    EXPECT_EQ(wsd_discovery_admit(&l, A, T + S + 50000), WSD_DISCOVERY_OVER_SOURCE);
    int burst = 0;
    while (wsd_discovery_admit(&l, A, T + 3 * S) == WSD_DISCOVERY_ANSWER)
        burst++;
    EXPECT_EQ(burst, 20);
    // A long quiet time (or a far clock) fills the bucket, no more.
    int later = 0;
    while (wsd_discovery_admit(&l, A, T + (gint64(1) << 60)) == WSD_DISCOVERY_ANSWER)
        later++;
    EXPECT_EQ(later, 20);
}

TEST(DiscoveryRate, AllTogetherGetTheTotalRate)
{
    wsd_discovery_limiter l;
    l.rates = wsd_discovery_rates{20, 20, 200, 200};
    const gint64 T = 1000 * S;
    int answered = 0;
    for (guint32 source = 1; source <= 1000; source++)
        answered += wsd_discovery_admit(&l, source, T) == WSD_DISCOVERY_ANSWER;
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(l.over_all, 800u);
    // Half a second: 100 more, to whichever address asks.
    answered = 0;
    for (guint32 source = 1001; source <= 2000; source++)
        answered += wsd_discovery_admit(&l, source, T + S / 2) == WSD_DISCOVERY_ANSWER;
    EXPECT_EQ(answered, 100);
    // A source refused for the total keeps its own tokens.
    int own = 0;
    while (wsd_discovery_admit(&l, 2000, T + 10 * S) == WSD_DISCOVERY_ANSWER)
        own++;
    EXPECT_EQ(own, 20);
}

TEST(DiscoveryRate, SourcesHeldStayBounded)
{
    wsd_discovery_limiter l;
    const gint64 T = 1000 * S;
    size_t most = 0;
    // A million spoofed addresses over 20 s, each asking once.
    for (guint32 i = 0; i < 1000000; i++) {
        wsd_discovery_admit(&l, 0x0a000000 + i, T + gint64(i) * 20);
        most = std::max(most, l.sources.size());
    }
    // Only answered sources are held, until full again (one second) and
    // the next sweep (one more): at most 200 at once + 200 a second for 2 s.
    EXPECT_LE(most, 600u);
    EXPECT_LE(l.answered, 200u + 200u * 20u);
    wsd_discovery_admit(&l, A, T + 60 * S);
    EXPECT_EQ(l.sources.size(), 1u) << "full buckets are forgotten";
}
