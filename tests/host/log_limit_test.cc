// The limit of repeated log lines: the first of each kind and source are
// written, the rest counted and summed up once the period ends.
#include "log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Times are in microseconds, so the steps are written as multiples of this.
const gint64 S = G_TIME_SPAN_SECOND;

// Keeps the order of the summaries, which the comparisons rely on, and drops their level.
std::vector<std::string> texts(const std::vector<log_summary> &due)
{
    std::vector<std::string> out;
    for (const auto &s : due)
        out.push_back(s.text);
    return out;
}

} // namespace

TEST(LogLimit, BurstThenSummaryPerKindAndSource)
{
    log_limiter l;
    // A period of 10 s, two lines for each kind and source, and two sources tracked for each kind.
    l.limits = wsd_log_limits{10, 2, 2};
    struct {
        const char *kind;
        const char *source;
        gint64 at;
        bool written;
        std::vector<std::string> due;
    } steps[] = {
        {"refused logins", "10.0.0.1", 0, true, {}},
        {"refused logins", "10.0.0.1", 1 * S, true, {}},
        {"refused logins", "10.0.0.1", 2 * S, false, {}},
        {"refused logins", "10.0.0.1", 3 * S, false, {}},
        {"refused logins", "10.0.0.2", 3 * S, true, {}},
        {"malformed requests", "10.0.0.1", 4 * S, true, {}},
        {"refused logins", "10.0.0.3", 5 * S, false, {}}, // a third source: counted with the others
        {"refused logins", "10.0.0.4", 6 * S, false, {}},
        {"refused logins",
         "10.0.0.1",
         10 * S,
         true,
         {"2 more refused logins from 10.0.0.1 in the last 10 s",
          "2 more refused logins from other sources in the last 10 s"}},
        {"refused logins", "10.0.0.3", 11 * S, true, {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.kind) + " from " + s.source + " at " + std::to_string(s.at / S));
        std::vector<log_summary> due;
        EXPECT_EQ(log_limiter_admit(&l, s.kind, s.source, G_LOG_LEVEL_MESSAGE, s.at, &due), s.written);
        EXPECT_EQ(texts(due), s.due);
    }
    // Nothing held back in this period: no summary at the end.
    std::vector<log_summary> due;
    // Passing true sums up even a period that is still running.
    log_limiter_flush(&l, 30 * S, true, &due);
    EXPECT_TRUE(due.empty());
}

TEST(LogLimit, FlushWhenThePeriodEndsOrAtTheEnd)
{
    log_limiter l;
    l.limits = wsd_log_limits{10, 1, 4};
    std::vector<log_summary> due;
    EXPECT_TRUE(log_limiter_admit(&l, "refused rules", "rule provider Sample", G_LOG_LEVEL_WARNING, 0, &due));
    EXPECT_FALSE(log_limiter_admit(&l, "refused rules", "rule provider Sample", G_LOG_LEVEL_WARNING, S, &due));
    log_limiter_flush(&l, 5 * S, false, &due);
    EXPECT_TRUE(due.empty()) << "the period has not ended";
    // One microsecond past 5 s still reads "5 s" in the text, as the time is given in whole
    // seconds.
    log_limiter_flush(&l, 5 * S + 1, true, &due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].text, "1 more refused rules from rule provider Sample in the last 5 s");
    EXPECT_EQ(due[0].level, G_LOG_LEVEL_WARNING);
    // The list is reused, so it must be emptied for the next check to show that nothing was added.
    due.clear();
    log_limiter_flush(&l, 20 * S, true, &due);
    EXPECT_TRUE(due.empty()) << "a period is summed up once";
}

TEST(LogLimit, TargetNames)
{
    // Starts at a value that neither accepted name gives, so the checks prove that the parser
    // wrote the result.
    wsd_log_target t = WSD_LOG_STDERR;
    EXPECT_TRUE(wsd_log_target_parse("syslog", &t));
    EXPECT_EQ(t, WSD_LOG_SYSLOG);
    EXPECT_TRUE(wsd_log_target_parse("auto", &t));
    EXPECT_EQ(t, WSD_LOG_AUTO);
    EXPECT_FALSE(wsd_log_target_parse("file", &t));
}
