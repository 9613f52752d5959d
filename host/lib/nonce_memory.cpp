// The nonce memory of replay detection (see nonce_memory.h). The entries are
// in a hash table and their expiries in two binary heaps: a check costs
// about the same with a million entries held as with ten.
#include "nonce_memory.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using heap_item = nonce_memory::expiry_heap::value_type;

// The earliest expiry at the heap's front.
struct later {
    bool operator()(const heap_item &a, const heap_item &b) const { return a.first > b.first; }
};

void heap_push(nonce_memory::expiry_heap *heap, gint64 expiry, const nonce_memory::key &k)
{
    heap->emplace_back(expiry, k);
    std::push_heap(heap->begin(), heap->end(), later());
}

heap_item heap_pop(nonce_memory::expiry_heap *heap)
{
    std::pop_heap(heap->begin(), heap->end(), later());
    heap_item front = heap->back();
    heap->pop_back();
    return front;
}

// A heap that held far more than it does gives the room back.
void heap_shrink(nonce_memory::expiry_heap *heap)
{
    if (heap->capacity() > 4096 && heap->size() < heap->capacity() / 4)
        heap->shrink_to_fit();
}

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

// Gives a user's place back; the user goes from the map when none is left.
// The place held keeps the user in the map until it is given back, so the
// name is read before.
void give_back(nonce_accounts *a, nonce_accounts::user_counts::iterator user)
{
    const std::string name = user->first;
    if (user->second.fetch_sub(1) == 1)
        drop_if_unused(a, name);
}

// Forgets an entry.
void forget(nonce_memory *m, decltype(m->entries)::iterator it)
{
    give_back(m->accounts, it->second.user);
    m->accounts->total.fetch_sub(1);
    m->entries.erase(it);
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

struct checksum_free {
    void operator()(GChecksum *c) const { g_checksum_free(c); }
};

} // namespace

gint64 nonce_memory_start(const nonce_limits &limits, nonce_clock now)
{
    return std::min(limits.start.wall_us, now.wall_us - (now.mono_us - limits.start.mono_us));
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
    thread_local std::unique_ptr<GChecksum, checksum_free> sha(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_reset(sha.get());
    guint8 len[4] = {guint8(user.size() >> 24), guint8(user.size() >> 16), guint8(user.size() >> 8),
                     guint8(user.size())};
    g_checksum_update(sha.get(), len, sizeof len);
    g_checksum_update(sha.get(), reinterpret_cast<const guchar *>(user.data()), user.size());
    g_checksum_update(sha.get(), reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    guint8 digest[32];
    gsize n = sizeof digest;
    g_checksum_get_digest(sha.get(), digest, &n);
    nonce_memory::key k;
    memcpy(k.data(), digest, k.size());
    return k;
}

void nonce_memory_expire(nonce_memory *m, nonce_clock now)
{
    bool popped = false;
    while (!m->by_mono.empty() && m->by_mono.front().first < now.mono_us) {
        heap_item item = heap_pop(&m->by_mono);
        popped = true;
        auto it = m->entries.find(item.second);
        if (it == m->entries.end())
            continue;
        if (it->second.wall_expiry < now.wall_us) {
            forget(m, it);
        } else {
            heap_push(&m->by_wall, it->second.wall_expiry, it->first); // the clock was set back
        }
    }
    while (!m->by_wall.empty() && m->by_wall.front().first < now.wall_us) {
        heap_item item = heap_pop(&m->by_wall);
        popped = true;
        auto it = m->entries.find(item.second);
        if (it != m->entries.end())
            forget(m, it);
    }
    if (popped) {
        heap_shrink(&m->by_mono);
        heap_shrink(&m->by_wall);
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
    // One look-up: the entry is made in place, and taken back when the
    // user's share or the memory is full.
    auto [it, made] = m->entries.try_emplace(k);
    if (!made)
        return NONCE_REPLAYED;
    nonce_accounts::user_counts::iterator user_it;
    nonce_verdict full = take_places(m->accounts, m->limits, user, &user_it);
    if (full != NONCE_NEW) {
        m->entries.erase(it);
        return full;
    }
    // Accepted while Created + window has not passed on the wall clock; the
    // same span on the monotonic clock covers a wall clock set forward (and
    // back again) meanwhile.
    gint64 wall_expiry = created_us + m->limits.window_us;
    gint64 mono_expiry = now.mono_us + (wall_expiry - now.wall_us);
    it->second = nonce_memory::entry{wall_expiry, mono_expiry, user_it};
    heap_push(&m->by_mono, mono_expiry, k);
    return NONCE_NEW;
}

nonce_verdict nonce_memory_check(nonce_memory *m, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now)
{
    return nonce_memory_check(m, user, nonce_memory_key(user, nonce), created_us, now);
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
    // A byte the shard's hash table does not hash by picks the shard.
    nonce_memory_shared::shard &home = m->shards[k[15] % nonce_memory_shared::SHARDS];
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
