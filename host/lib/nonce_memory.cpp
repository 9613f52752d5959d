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

void forget(nonce_memory *m, decltype(m->entries)::iterator it)
{
    if (--it->second.user->second == 0)
        m->per_user.erase(it->second.user);
    m->entries.erase(it);
}

struct checksum_free {
    void operator()(GChecksum *c) const { g_checksum_free(c); }
};

} // namespace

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
        if (it->second.wall_expiry < now.wall_us)
            forget(m, it);
        else
            heap_push(&m->by_wall, it->second.wall_expiry, it->first); // the clock was set back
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
    nonce_memory_expire(m, now);
    if (m->entries.count(k))
        return NONCE_REPLAYED;
    auto user_it = m->per_user.find(user);
    size_t held = user_it == m->per_user.end() ? 0 : user_it->second;
    if (held >= m->limits.per_user)
        return NONCE_USER_FULL;
    if (m->entries.size() >= m->limits.total)
        return NONCE_FULL;
    if (user_it == m->per_user.end())
        user_it = m->per_user.emplace(user, 0).first;
    user_it->second++;
    // Accepted while Created + window has not passed on the wall clock; the
    // same span on the monotonic clock covers a wall clock set forward (and
    // back again) meanwhile.
    gint64 wall_expiry = created_us + m->limits.window_us;
    gint64 mono_expiry = now.mono_us + (wall_expiry - now.wall_us);
    m->entries.emplace(k, nonce_memory::entry{wall_expiry, mono_expiry, user_it});
    heap_push(&m->by_mono, mono_expiry, k);
    return NONCE_NEW;
}

nonce_verdict nonce_memory_check(nonce_memory *m, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now)
{
    return nonce_memory_check(m, user, nonce_memory_key(user, nonce), created_us, now);
}
