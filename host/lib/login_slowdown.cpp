// The slowing down of repeated failed logins (see login_slowdown.h). Its
// table and settings are under slowdown_lock, which is held alone.
#include "login_slowdown.h"

#include "auth_text.h"
#include "log_limited.h"

#include <mutex>

namespace {

std::mutex slowdown_lock;
wsd_slowdown_settings settings;
wsd_failure_table failures;

// Makes room for one more address: the addresses without a failure in the
// window go first, else the first in order.
void make_room(wsd_failure_table *table, gint64 now_us, gint64 window_us)
{
    // Runs before a new address is added, so the table never grows past MAX_ADDRESSES, and below
    // that limit no scan is made.
    if (table->times.size() < wsd_failure_table::MAX_ADDRESSES)
        return;
    for (auto it = table->times.begin(); it != table->times.end();) {
        // The newest failure is at the back: when that one has left the window, so have the older
        // ones.
        if (it->second.empty() || now_us - it->second.back() > window_us)
            it = table->times.erase(it);
        else
            ++it;
    }
    // Reached when the addresses left all have a recent failure; one still has to go before the
    // caller inserts.
    if (table->times.size() >= wsd_failure_table::MAX_ADDRESSES)
        table->times.erase(table->times.begin());
}

} // namespace

int wsd_failure_delay_ms(int recent_failures, int step_ms, int max_ms)
{
    // The first failure costs nothing, so a single mistyped password is answered at once.
    if (recent_failures <= 1 || step_ms <= 0)
        return 0;
    // With step 500 and maximum 5000: 2 failures give 500 ms, 4 give 1500, 11 give 5000, and 12
    // would give 5500 but are cut to 5000.
    long delay = (long)step_ms * (recent_failures - 1);
    return delay > max_ms ? max_ms : (int)delay;
}

int wsd_failure_note(wsd_failure_table *table, const std::string &peer, gint64 now_us, gint64 window_us)
{
    // Must come before the look-up below creates the entry: make_room takes out addresses with an
    // empty list.
    if (!table->times.count(peer))
        make_room(table, now_us, window_us);
    auto &times = table->times[peer];
    while (!times.empty() && now_us - times.front() > window_us)
        times.pop_front();
    times.push_back(now_us);
    // Drops the oldest, so the number returned stops at MAX_PER_ADDRESS.
    while (times.size() > wsd_failure_table::MAX_PER_ADDRESS)
        times.pop_front();
    return static_cast<int>(times.size());
}

void wsd_slowdown_configure(const wsd_slowdown_settings &s)
{
    std::lock_guard<std::mutex> guard(slowdown_lock);
    // Failures already noted stay in the table and are judged by the new window at the next
    // refusal.
    settings = s;
}

void wsd_refuse_login(wsd_request_state *state, const std::string &peer, const char *name, const char *how,
                      const char *why)
{
    int delay;
    {
        // The lock covers the count and the settings it is weighed by, and is released before the
        // logging.
        std::lock_guard<std::mutex> guard(slowdown_lock);
        int recent = wsd_failure_note(&failures, peer, g_get_monotonic_time(),
                                      (gint64)settings.window_s * G_TIME_SPAN_SECOND);
        delay = wsd_failure_delay_ms(recent, settings.step_ms, settings.max_ms);
    }
    LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "refused logins", peer.c_str(), "login of \"%s\" from %s by %s refused: %s",
                wsd_printable(name).c_str(), peer.c_str(), how, why);
    // Only ever raises the delay, so a longer one already set for this request stays.
    if (state && delay > state->answer_delay_ms)
        state->answer_delay_ms = delay;
}
