// The nonce memory of replay detection (see nonce_memory.h).
#include "nonce_memory.h"

#include <cstring>

namespace {

// The first 128 bits of SHA-256 over the length of the user name, the name
// and the nonce. A collision could only make a fresh token look replayed.
nonce_memory::key entry_key(const std::string &user, const std::string &nonce)
{
    GChecksum *sha = g_checksum_new(G_CHECKSUM_SHA256);
    guint8 len[4] = {guint8(user.size() >> 24), guint8(user.size() >> 16), guint8(user.size() >> 8),
                     guint8(user.size())};
    g_checksum_update(sha, len, sizeof len);
    g_checksum_update(sha, reinterpret_cast<const guchar *>(user.data()), user.size());
    g_checksum_update(sha, reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    guint8 digest[32];
    gsize n = sizeof digest;
    g_checksum_get_digest(sha, digest, &n);
    g_checksum_free(sha);
    nonce_memory::key k;
    memcpy(k.data(), digest, k.size());
    return k;
}

void forget(nonce_memory *m, std::map<nonce_memory::key, nonce_memory::entry>::iterator it)
{
    if (--it->second.user->second == 0)
        m->per_user.erase(it->second.user);
    m->entries.erase(it);
}

} // namespace

void nonce_memory_expire(nonce_memory *m, nonce_clock now)
{
    while (!m->by_mono.empty() && m->by_mono.begin()->first < now.mono_us) {
        auto it = m->entries.find(m->by_mono.begin()->second);
        m->by_mono.erase(m->by_mono.begin());
        if (it == m->entries.end())
            continue;
        if (it->second.wall_expiry < now.wall_us)
            forget(m, it);
        else
            m->by_wall.emplace(it->second.wall_expiry, it->first); // the clock was set back
    }
    while (!m->by_wall.empty() && m->by_wall.begin()->first < now.wall_us) {
        auto it = m->entries.find(m->by_wall.begin()->second);
        m->by_wall.erase(m->by_wall.begin());
        if (it != m->entries.end())
            forget(m, it);
    }
}

nonce_verdict nonce_memory_check(nonce_memory *m, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now)
{
    gint64 skew = now.wall_us - created_us;
    if (skew > m->limits.window_us || skew < -m->limits.window_us)
        return NONCE_OUTSIDE_WINDOW;
    nonce_memory_expire(m, now);
    nonce_memory::key k = entry_key(user, nonce);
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
    m->by_mono.emplace(mono_expiry, k);
    return NONCE_NEW;
}
