// The nonce memory of replay detection: the window both ways, the users'
// shares and the whole memory filling up, and the wall clock stepping. An
// entry is kept until the window of its slice's last Created has passed:
// with a 10 s window, slices of 625 ms, and T a slice's start.
#include "nonce_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const gint64 S = G_TIME_SPAN_SECOND;

struct step {
    const char *label;
    const char *user;
    const char *nonce;
    gint64 created_us;
    gint64 wall_us;
    gint64 mono_us;
    nonce_verdict expected;
    int held = -1; // entries held after the step (-1: not checked)
};

void run(const char *scenario, nonce_limits limits, const std::vector<step> &steps)
{
    nonce_memory memory;
    memory.limits = limits;
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(scenario) + ": " + s.label);
        EXPECT_EQ(nonce_memory_check(&memory, s.user, s.nonce, s.created_us, nonce_clock{s.wall_us, s.mono_us}),
                  s.expected);
        if (s.held >= 0) {
            EXPECT_EQ(memory.held, size_t(s.held));
        }
        size_t counted = 0, in_slices = 0;
        for (const auto &[user, n] : memory.accounts->per_user)
            counted += n;
        for (const auto &[index, slice] : memory.slices) {
            in_slices += slice.keys.size();
            EXPECT_TRUE(std::is_sorted(slice.keys.begin(), slice.keys.end()));
        }
        EXPECT_EQ(counted, memory.held);
        EXPECT_EQ(in_slices, memory.held);
        EXPECT_EQ(memory.accounts->total.load(), memory.held);
    }
}

} // namespace

TEST(NonceMemory, WindowBothWays)
{
    const gint64 T = 1000 * S, M = 50 * S;
    run("window", nonce_limits{10 * S, 10, 10},
        {
            {"fresh", "a", "n1", T, T, M, NONCE_NEW, 1},
            {"replayed", "a", "n1", T, T, M, NONCE_REPLAYED, 1},
            {"same nonce, other user", "b", "n1", T, T, M, NONCE_NEW, 2},
            {"created at the window's far edge", "a", "n2", T - 10 * S, T, M, NONCE_NEW, 3},
            {"created just before it", "a", "n3", T - 10 * S - 1, T, M, NONCE_OUTSIDE_WINDOW, 3},
            {"created ahead, at the edge", "a", "n4", T + 10 * S, T, M, NONCE_NEW, 4},
            {"created ahead, beyond it", "a", "n5", T + 10 * S + 1, T, M, NONCE_OUTSIDE_WINDOW, 4},
            {"replayed late in the window", "a", "n1", T, T + 9 * S, M + 9 * S, NONCE_REPLAYED},
            {"replayed once outside", "a", "n1", T, T + 10 * S + 1, M + 10 * S + 1, NONCE_OUTSIDE_WINDOW},
            // Created T+10s stays until T+20.625s; the others are gone.
            {"others expire, the one ahead stays", "c", "n1", T + 11 * S, T + 11 * S, M + 11 * S, NONCE_NEW, 2},
            {"the one ahead is still refused", "a", "n4", T + 10 * S, T + 19 * S, M + 19 * S, NONCE_REPLAYED},
        });
}

TEST(NonceMemory, SharesAndWholeMemoryFill)
{
    const gint64 T = 1000 * S, M = 50 * S;
    run("full", nonce_limits{10 * S, 2, 3},
        {
            {"a 1", "a", "n1", T, T, M, NONCE_NEW, 1},
            {"a 2", "a", "n2", T, T, M, NONCE_NEW, 2},
            {"a's share is full", "a", "n3", T, T, M, NONCE_USER_FULL, 2},
            {"a replay is still told apart", "a", "n1", T, T, M, NONCE_REPLAYED},
            {"b logs in", "b", "n1", T + S, T + S, M + S, NONCE_NEW, 3},
            {"memory full for b too", "b", "n2", T + S, T + S, M + S, NONCE_FULL, 3},
            {"a's entries expired: a logs in", "a", "n3", T + 11 * S, T + 11 * S, M + 11 * S, NONCE_NEW, 2},
            {"b's entry is still there", "b", "n1", T + S, T + 11 * S, M + 11 * S, NONCE_REPLAYED},
            {"a's forgotten nonce is outside the window", "a", "n1", T, T + 11 * S, M + 11 * S,
             NONCE_OUTSIDE_WINDOW},
        });
    run("no share", nonce_limits{10 * S, 0, 3}, {{"nobody logs in", "a", "n1", T, T, M, NONCE_USER_FULL, 0}});
}

TEST(NonceMemory, ClockSteps)
{
    const gint64 T = 1000 * S, M = 50 * S;
    run("forward and back", nonce_limits{10 * S, 10, 10},
        {
            {"fresh", "a", "n1", T, T, M, NONCE_NEW, 1},
            {"clock set an hour ahead: old token outside", "a", "n1", T, T + 3600 * S, M + S,
             NONCE_OUTSIDE_WINDOW},
            {"a token of the new time", "a", "n2", T + 3600 * S, T + 3600 * S, M + S, NONCE_NEW, 2},
            {"clock set back: the first is still known", "a", "n1", T, T + 2 * S, M + 2 * S, NONCE_REPLAYED, 2},
            {"its span elapsed: forgotten, and outside", "a", "n1", T, T + 11 * S, M + 11 * S,
             NONCE_OUTSIDE_WINDOW},
        });
    run("back", nonce_limits{10 * S, 10, 10},
        {
            {"fresh, created a little ahead", "a", "n1", T + 5 * S, T, M, NONCE_NEW, 1},
            {"clock set back 100 s", "a", "n1", T + 5 * S, T - 80 * S, M + 20 * S, NONCE_OUTSIDE_WINDOW, 1},
            {"clock back where the token is valid: kept", "a", "n1", T + 5 * S, T + 10 * S, M + 110 * S,
             NONCE_REPLAYED, 1},
            {"past its wall expiry: forgotten", "b", "n1", T + 16 * S, T + 16 * S, M + 116 * S, NONCE_NEW, 1},
        });
}

// A token created before the memory began (the daemon's start) may have
// been taken by an earlier run: refused whatever the window, to the
// microsecond; a clock set back after the start by more than a second (the
// clocks are read one after the other) moves the start back with it, one
// set forward does not move it.
TEST(NonceMemory, CreatedBeforeTheStart)
{
    const gint64 T = 1000 * S, M = 50 * S;
    nonce_limits limits{300 * S, 10, 10};
    limits.start = nonce_clock{T, M};
    run("start", limits,
        {
            {"created a microsecond before the start", "a", "n1", T - 1, T + S, M + S, NONCE_BEFORE_START, 0},
            {"created a minute before, well inside the window", "a", "n2", T - 60 * S, T + S, M + S,
             NONCE_BEFORE_START, 0},
            {"created at the start", "a", "n3", T, T + S, M + S, NONCE_NEW, 1},
            {"a lagging clock, once the lag has passed", "a", "n4", T, T + 60 * S, M + 60 * S, NONCE_NEW, 2},
            {"outside the window is told as such", "a", "n5", T - 400 * S, T + S, M + S, NONCE_OUTSIDE_WINDOW},
            {"clock set forward: the start stays", "a", "n6", T - S, T + 3600 * S, M + 2 * S,
             NONCE_OUTSIDE_WINDOW},
            {"... and a token of the old time before it", "a", "n7", T - S, T + 100 * S, M + 3 * S,
             NONCE_BEFORE_START},
            {"clock set back less than a second: the start stays", "a", "n10", T - 1, T + 9 * S + 1, M + 10 * S,
             NONCE_BEFORE_START},
            {"clock set back 100 s: the start moves back", "a", "n8", T - 95 * S, T - 90 * S, M + 10 * S,
             NONCE_NEW},
            {"... by the step, not more", "a", "n9", T - 100 * S - 1, T - 90 * S, M + 10 * S, NONCE_BEFORE_START},
        });
    EXPECT_EQ(nonce_memory_start(limits, nonce_clock{T + 5 * S, M + 5 * S}), T);
    EXPECT_EQ(nonce_memory_start(limits, nonce_clock{T - 95 * S, M + 5 * S}), T - 100 * S);
    EXPECT_EQ(nonce_memory_start(nonce_limits(), nonce_clock{T, M}), G_MININT64 / 2) << "no start: none refused";
}

// Many entries, remembered out of the order they expire in: each is
// forgotten exactly when the window of its slice has passed, the rest
// still refused as replays, on both clocks.
TEST(NonceMemory, ManyEntriesExpireInOrder)
{
    const gint64 T = 100000 * S, M = 50 * S, W = 100 * S;
    for (gint64 wall_back : {gint64(0), 500 * S}) {
        SCOPED_TRACE(wall_back ? "wall clock set back meanwhile" : "clocks together");
        nonce_memory memory;
        memory.limits = nonce_limits{W, 1 << 20, 1 << 20};
        const gint64 length = nonce_slice_us(memory.limits);
        const int n = 3000;
        // Created spread over the window, in a scrambled order.
        auto created_of = [&](int i) {
            return T - W + (gint64(i) * 7919 % n) * (2 * W / n);
        };
        // When no token of its slice is fresh any more.
        auto expiry_of = [&](int i) {
            return (created_of(i) / length + 1) * length - 1 + W;
        };
        for (int i = 0; i < n; i++)
            ASSERT_EQ(nonce_memory_check(&memory, "u", "n" + std::to_string(i), created_of(i), nonce_clock{T, M}),
                      NONCE_NEW);
        for (gint64 later = 0; later <= 2 * W + S; later += 7 * S) {
            // With the wall clock set back, an entry whose span elapsed
            // waits for its wall expiry.
            nonce_clock now{T + later - wall_back, M + later};
            nonce_memory_expire(&memory, now);
            size_t live = 0;
            for (int i = 0; i < n; i++)
                live += expiry_of(i) >= now.wall_us || expiry_of(i) >= T + later;
            ASSERT_EQ(memory.held, live) << later / S << " s later";
            ASSERT_EQ(nonce_accounts_held(memory.accounts, "u"), live);
            if (wall_back)
                continue;
            // A live entry is still refused.
            for (int i = 0; i < n; i += 97) {
                if (created_of(i) + W >= T + later + S) {
                    ASSERT_EQ(nonce_memory_check(&memory, "u", "n" + std::to_string(i), created_of(i), now),
                              NONCE_REPLAYED);
                }
            }
        }
        // Both clocks past every window: all forgotten.
        nonce_memory_expire(&memory, nonce_clock{T + 3 * W, M + 3 * W});
        EXPECT_EQ(memory.held, 0u);
        EXPECT_TRUE(memory.slices.empty());
        EXPECT_TRUE(memory.accounts->per_user.empty());
    }
}

// The memory many threads check at once: the shares and the whole memory
// are counted across its shards, and entries expired in other shards than
// the checked key's are forgotten before a share is taken as full.
TEST(NonceMemory, SharedMemoryCountsAcrossShards)
{
    const gint64 T = 1000 * S, M = 50 * S;
    nonce_memory_shared memory;
    nonce_memory_configure(&memory, nonce_limits{10 * S, 3, 4});
    auto check = [&](const char *user, int nonce, gint64 created, gint64 later) {
        const std::string n = "n" + std::to_string(nonce);
        return nonce_memory_check(&memory, user, nonce_memory_key(user, n), created,
                                  nonce_clock{T + later, M + later});
    };
    // Nonces whose keys fall in different shards.
    std::vector<int> spread;
    std::vector<bool> taken(nonce_memory_shared::SHARDS);
    for (int i = 0; spread.size() < 6; i++) {
        size_t shard = nonce_shard_of(nonce_memory_key("a", "n" + std::to_string(i)));
        if (!taken[shard]) {
            taken[shard] = true;
            spread.push_back(i);
        }
    }
    EXPECT_EQ(check("a", spread[0], T, 0), NONCE_NEW);
    EXPECT_EQ(check("a", spread[1], T, 0), NONCE_NEW);
    EXPECT_EQ(check("a", spread[2], T + 5 * S, 0), NONCE_NEW);
    EXPECT_EQ(check("a", spread[3], T, 0), NONCE_USER_FULL) << "the share counts the other shards' entries";
    EXPECT_EQ(check("a", spread[0], T, 0), NONCE_REPLAYED);
    EXPECT_EQ(check("b", spread[4], T, 0), NONCE_NEW);
    EXPECT_EQ(check("b", spread[5], T, 0), NONCE_FULL) << "the whole memory counts every shard";
    // The first two of a's and b's entry expire in shards nobody checks.
    EXPECT_EQ(check("a", spread[3], T + 11 * S, 11 * S), NONCE_NEW);
    EXPECT_EQ(check("a", spread[4], T + 11 * S, 11 * S), NONCE_NEW);
    EXPECT_EQ(check("a", spread[5], T + 11 * S, 11 * S), NONCE_USER_FULL);
    EXPECT_EQ(check("a", spread[2], T + 5 * S, 11 * S), NONCE_REPLAYED) << "a live entry is kept";
    EXPECT_EQ(memory.accounts.total.load(), 3u);
}

// A client signing 100 requests a second, each with a fresh token, at the
// default limits: never refused, however long it goes on, and the memory it
// costs levels off at the window's worth of entries, 16 bytes each at most
// (and the records of the slices). A whole memory full costs at most 4.5 MiB.
TEST(NonceMemory, HundredLoginsASecondAtTheDefaults)
{
    const gint64 T = G_GINT64_CONSTANT(1800000000) * S, M = 50 * S;
    const nonce_limits defaults;
    nonce_memory_shared memory;
    nonce_memory_configure(&memory, defaults);
    auto bytes = [&] {
        size_t b = 0, slices = 0;
        for (auto &shard : memory.shards) {
            b += nonce_memory_bytes(&shard.memory);
            slices += shard.memory.slices.size();
        }
        return std::make_pair(b, slices);
    };
    size_t most = 0;
    for (int i = 0; i < 100 * 600; i++) { // ten minutes
        const gint64 at = gint64(i) * S / 100;
        const std::string nonce = "n" + std::to_string(i);
        ASSERT_EQ(nonce_memory_check(&memory, "vms", nonce_memory_key("vms", nonce), T + at,
                                     nonce_clock{T + at, M + at}),
                  NONCE_NEW)
            << "login " << i;
        most = std::max(most, nonce_accounts_held(&memory.accounts, "vms"));
    }
    // The window and one slice's worth, no more.
    EXPECT_LE(most, size_t(100 * (300 + 300 / 16 + 1)));
    const auto [held_bytes, slices] = bytes();
    EXPECT_LE(held_bytes, 16 * nonce_accounts_held(&memory.accounts, "vms") + 160 * slices);
    EXPECT_LE(slices, nonce_memory_shared::SHARDS * 18) << "the window's slices";

    // Four users fill the whole memory, Created spread over the window both ways.
    nonce_memory_shared full;
    nonce_memory_configure(&full, defaults);
    size_t taken = 0;
    for (size_t i = 0; taken < defaults.total; i++) {
        const std::string user = "u" + std::to_string(i % 4), nonce = "n" + std::to_string(i);
        const gint64 created = T - defaults.window_us + gint64(i % 600) * S;
        taken += nonce_memory_check(&full, user, nonce_memory_key(user, nonce), created, nonce_clock{T, M}) ==
                 NONCE_NEW;
    }
    EXPECT_EQ(nonce_memory_check(&full, "u0", nonce_memory_key("u0", "one more"), T, nonce_clock{T, M}),
              NONCE_USER_FULL);
    size_t full_bytes = 0;
    for (auto &shard : full.shards)
        full_bytes += nonce_memory_bytes(&shard.memory);
    EXPECT_LE(full_bytes, size_t(4.5 * 1024 * 1024));
}

// Threads checking the same nonces at once: each is taken once, every
// other check of it is a replay.
TEST(NonceMemory, SharedMemoryTakesEachNonceOnce)
{
    const gint64 T = 1000 * S, M = 50 * S;
    nonce_memory_shared memory;
    nonce_memory_configure(&memory, nonce_limits{10 * S, 1 << 20, 1 << 20});
    constexpr int THREADS = 8, NONCES = 2000;
    std::vector<int> taken(NONCES);
    std::vector<std::thread> threads;
    std::mutex taken_lock;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < NONCES; i++) {
                const int n = (i + t * 250) % NONCES;
                const std::string nonce = "n" + std::to_string(n);
                nonce_verdict v = nonce_memory_check(&memory, "u", nonce_memory_key("u", nonce), T,
                                                     nonce_clock{T + i, M + i});
                ASSERT_TRUE(v == NONCE_NEW || v == NONCE_REPLAYED);
                if (v == NONCE_NEW) {
                    std::lock_guard<std::mutex> guard(taken_lock);
                    taken[n]++;
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int n = 0; n < NONCES; n++)
        EXPECT_EQ(taken[n], 1) << "nonce " << n;
    EXPECT_EQ(memory.accounts.total.load(), size_t(NONCES));
    EXPECT_EQ(nonce_accounts_held(&memory.accounts, "u"), size_t(NONCES));
}

// Threads logging in as a few users while their entries expire (each user's
// count falling to zero and rising again): the shares are never exceeded,
// every verdict is one a fresh nonce may get, and the counts end up as the
// entries held.
TEST(NonceMemory, SharedMemoryCountsStayExactUnderLoad)
{
    const gint64 T = 1000 * S, M = 50 * S;
    constexpr size_t PER_USER = 40, TOTAL = 100;
    nonce_memory_shared memory;
    nonce_memory_configure(&memory, nonce_limits{S, PER_USER, TOTAL});
    constexpr int THREADS = 8, ROUNDS = 3000;
    const char *users[] = {"u0", "u1", "u2", "u3"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                // Each thread's clock moves on by 5 ms a round: a second's
                // window holds 200 rounds, more than the shares.
                const gint64 at = gint64(i) * 5000;
                const char *user = users[(i + t) % 4];
                const std::string nonce = std::to_string(t) + ":" + std::to_string(i);
                nonce_verdict v = nonce_memory_check(&memory, user, nonce_memory_key(user, nonce), T + at,
                                                     nonce_clock{T + at, M + at});
                if (v != NONCE_NEW && v != NONCE_USER_FULL && v != NONCE_FULL)
                    wrong++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::map<std::string, size_t> held;
    size_t entries = 0;
    for (auto &shard : memory.shards)
        for (const auto &[index, slice] : shard.memory.slices) {
            for (const auto &[user, places] : slice.users)
                held[user->first] += places;
            entries += slice.keys.size();
        }
    EXPECT_LE(entries, TOTAL);
    EXPECT_EQ(memory.accounts.total.load(), entries);
    for (const char *user : users) {
        EXPECT_LE(held[user], PER_USER) << user;
        EXPECT_EQ(nonce_accounts_held(&memory.accounts, user), held[user]) << user;
    }
    for (auto &shard : memory.shards)
        nonce_memory_expire(&shard.memory, nonce_clock{T + 100 * S, M + 100 * S});
    EXPECT_EQ(memory.accounts.total.load(), 0u);
    EXPECT_TRUE(memory.accounts.per_user.empty());
}
