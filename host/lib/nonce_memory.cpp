// The nonce memory of replay detection (see nonce_memory.h): the entries in
// sorted arrays, one per slice of Created time, the slices in a map by
// time. A check finds its slice, then its key by binary search; expiry
// drops the oldest slices whole.
#include "nonce_memory.h"
#include "glib_ptr.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// Takes one place of a count below its limit; false when it is full.
bool take_place(std::atomic<size_t> *count, size_t limit)
{
    size_t held = count->load();
    do {
        if (held >= limit)
            return false;
    } while (!count->compare_exchange_weak(held, held + 1));
    return true;
}

// Takes a user without places out of the map (a place is taken with the
// map locked shared: none is taken meanwhile).
void drop_if_unused(nonce_accounts *a, const std::string &user)
{
    std::unique_lock<std::shared_mutex> guard(a->counts_lock);
    auto u = a->per_user.find(user);
    if (u != a->per_user.end() && u->second.load() == 0)
        a->per_user.erase(u);
}

// Takes a place for the user, and one of the whole memory: NONCE_NEW (with
// *user_it), or the share that is full.
nonce_verdict take_places(nonce_accounts *a, const nonce_limits &limits, const std::string &user,
                          nonce_accounts::user_counts::iterator *user_it)
{
    bool emptied = false; // the user has no place left (a share of none, or the one taken back)
    auto take = [&](nonce_accounts::user_counts::iterator u) {
        if (!take_place(&u->second, limits.per_user)) {
            emptied = u->second.load() == 0;
            return NONCE_USER_FULL;
        }
        if (!take_place(&a->total, limits.total)) {
            emptied = u->second.fetch_sub(1) == 1;
            return NONCE_FULL;
        }
        *user_it = u;
        return NONCE_NEW;
    };
    nonce_verdict verdict = NONCE_NEW;
    bool known;
    {
        std::shared_lock<std::shared_mutex> guard(a->counts_lock);
        auto u = a->per_user.find(user);
        known = u != a->per_user.end();
        if (known)
            verdict = take(u);
    }
    if (!known) {
        std::unique_lock<std::shared_mutex> guard(a->counts_lock);
        verdict = take(a->per_user.try_emplace(user, 0).first);
    }
    if (emptied)
        drop_if_unused(a, user);
    return verdict;
}

} // namespace

gint64 nonce_memory_start(const nonce_limits &limits, nonce_clock now)
{
    // The start on the wall clock as it is now. The two clocks are read one
    // after the other (a thread may wait in between): a second's difference
    // is taken for a clock set back, less is not.
    const gint64 moved = now.wall_us - (now.mono_us - limits.start.mono_us);
    return moved < limits.start.wall_us - G_TIME_SPAN_SECOND ? moved : limits.start.wall_us;
}

size_t nonce_accounts_held(nonce_accounts *accounts, const std::string &user)
{
    std::shared_lock<std::shared_mutex> guard(accounts->counts_lock);
    auto u = accounts->per_user.find(user);
    return u == accounts->per_user.end() ? 0 : u->second.load();
}

nonce_memory::key nonce_memory_key(const std::string &user, const std::string &nonce)
{
    // One checksum per thread, reset for each key.
    thread_local gchecksum_ptr sha(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_reset(sha.get());
    guint8 len[4] = {guint8(user.size() >> 24), guint8(user.size() >> 16), guint8(user.size() >> 8),
                     guint8(user.size())};
    g_checksum_update(sha.get(), len, sizeof len);
    g_checksum_update(sha.get(), reinterpret_cast<const guchar *>(user.data()), user.size());
    g_checksum_update(sha.get(), reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    guint8 digest[32];
    gsize n = sizeof digest;
    g_checksum_get_digest(sha.get(), digest, &n);
    nonce_memory::key k = 0;
    for (int i = 0; i < 8; i++)
        k = k << 8 | digest[i];
    return k;
}

gint64 nonce_slice_us(const nonce_limits &limits)
{
    return std::max<gint64>(1, limits.window_us / 16);
}

size_t nonce_memory_bytes(const nonce_memory *m)
{
    // A map node: the record, the key and three links and a colour.
    constexpr size_t node = sizeof(std::pair<const gint64, nonce_memory::slice>) + 4 * sizeof(void *);
    size_t bytes = 0;
    for (const auto &[index, s] : m->slices)
        bytes += node + s.keys.capacity() * sizeof(nonce_memory::key) + s.users.capacity() * sizeof(s.users[0]);
    return bytes;
}

void nonce_memory_expire(nonce_memory *m, nonce_clock now)
{
    // The slices are in the order of their wall expiry: those past it come
    // first. One of them is kept while its monotonic expiry has not passed
    // (the wall clock was set forward: set back again, its tokens would be
    // fresh).
    for (auto it = m->slices.begin(); it != m->slices.end() && it->second.wall_expiry < now.wall_us;) {
        if (it->second.mono_expiry >= now.mono_us) {
            ++it;
            continue;
        }
        for (auto &[user, places] : it->second.users) {
            const std::string name = user->first;
            if (user->second.fetch_sub(places) == places)
                drop_if_unused(m->accounts, name);
        }
        m->accounts->total.fetch_sub(it->second.keys.size());
        m->held -= it->second.keys.size();
        it = m->slices.erase(it);
    }
}

nonce_verdict nonce_memory_check(nonce_memory *m, const std::string &user, const nonce_memory::key &k,
                                 gint64 created_us, nonce_clock now)
{
    gint64 skew = now.wall_us - created_us;
    if (skew > m->limits.window_us || skew < -m->limits.window_us)
        return NONCE_OUTSIDE_WINDOW;
    if (created_us < nonce_memory_start(m->limits, now))
        return NONCE_BEFORE_START;
    nonce_memory_expire(m, now);
    const gint64 length = nonce_slice_us(m->limits);
    const gint64 index = created_us / length - (created_us % length < 0); // rounded down
    auto [it, made] = m->slices.try_emplace(index);
    nonce_memory::slice &s = it->second;
    auto at = std::lower_bound(s.keys.begin(), s.keys.end(), k);
    if (at != s.keys.end() && *at == k)
        return NONCE_REPLAYED;
    nonce_accounts::user_counts::iterator user_it;
    nonce_verdict full = take_places(m->accounts, m->limits, user, &user_it);
    if (full != NONCE_NEW) {
        if (made)
            m->slices.erase(it);
        return full;
    }
    s.keys.insert(at, k);
    m->held++;
    auto held = std::find_if(s.users.begin(), s.users.end(), [&](const auto &u) {
        return u.first == user_it;
    });
    if (held == s.users.end())
        s.users.emplace_back(user_it, 1);
    else
        held->second++;
    // Fresh while the slice's last Created + window has not passed on the
    // wall clock; the same span on the monotonic clock covers a wall clock
    // set forward (and back again) meanwhile.
    s.wall_expiry = (index + 1) * length - 1 + m->limits.window_us;
    s.mono_expiry = std::max(s.mono_expiry, now.mono_us + (s.wall_expiry - now.wall_us));
    return NONCE_NEW;
}

nonce_verdict nonce_memory_check(nonce_memory *m, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now)
{
    return nonce_memory_check(m, user, nonce_memory_key(user, nonce), created_us, now);
}

size_t nonce_shard_of(nonce_memory::key k)
{
    return size_t(k >> 32) % nonce_memory_shared::SHARDS;
}

nonce_memory_shared::nonce_memory_shared()
{
    for (shard &s : shards)
        s.memory.accounts = &accounts;
}

void nonce_memory_configure(nonce_memory_shared *m, const nonce_limits &limits)
{
    for (nonce_memory_shared::shard &s : m->shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.memory.limits = limits;
    }
}

nonce_verdict nonce_memory_check(nonce_memory_shared *m, const std::string &user, const nonce_memory::key &k,
                                 gint64 created_us, nonce_clock now)
{
    nonce_memory_shared::shard &home = m->shards[nonce_shard_of(k)];
    nonce_verdict verdict;
    {
        std::lock_guard<std::mutex> guard(home.lock);
        verdict = nonce_memory_check(&home.memory, user, k, created_us, now);
    }
    if (verdict != NONCE_USER_FULL && verdict != NONCE_FULL)
        return verdict;
    // The other shards may hold entries that expired but are still counted.
    for (nonce_memory_shared::shard &s : m->shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        nonce_memory_expire(&s.memory, now);
    }
    std::lock_guard<std::mutex> guard(home.lock);
    return nonce_memory_check(&home.memory, user, k, created_us, now);
}
