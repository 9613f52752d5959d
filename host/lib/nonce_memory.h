// The memory of UsernameToken nonces for replay detection. It keeps a
// fixed-size digest of each (user, nonce) for as long as a token carrying it
// could still be accepted: Created within the window (max clock skew) both
// ways of the clock. Each user has a share of it; when a user's share is
// full, that user's new logins are refused until entries expire, and no
// live nonce is ever forgotten. The clocks are passed in.
#ifndef HOST_NONCE_MEMORY_H
#define HOST_NONCE_MEMORY_H

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The clocks a check runs at: the wall clock (Created is compared with it)
// and the monotonic one (elapsed time, which a clock step does not change).
struct nonce_clock {
    gint64 wall_us;
    gint64 mono_us;
};

struct nonce_limits {
    gint64 window_us = 300 * G_TIME_SPAN_SECOND; // Created may be this far from the clock, both ways
    size_t per_user = 8192;                      // entries one user may hold
    size_t total = 32768;                        // entries held in all
    // When the memory began (the daemon's start). A token created before it
    // may have been taken by an earlier run, whose memory is gone: it is
    // refused, whatever the window. The default refuses nothing for it.
    nonce_clock start{G_MININT64 / 2, 0};
};

// The start of the memory on the wall clock at `now`: the wall time it
// began, or earlier when the wall clock has been set back since (by as
// much), so that a clock set back does not refuse every client until it
// has caught up again.
gint64 nonce_memory_start(const nonce_limits &limits, nonce_clock now);

enum nonce_verdict {
    NONCE_NEW,            // remembered; the token may be accepted
    NONCE_REPLAYED,       // seen before within the window
    NONCE_OUTSIDE_WINDOW, // Created too far from the clock
    NONCE_BEFORE_START,   // Created before the memory began
    NONCE_USER_FULL,      // the user's share is full
    NONCE_FULL,           // the whole memory is full
};

// How many entries each user holds, and all of them. The counts are
// atomics, taken and given back without a lock that every check takes: a
// user's count is looked up (and taken) with counts_lock held shared; a user
// is added to the map, or taken out when the count fell to zero, with it
// held exclusively. A count never goes past its limit; two checks taking
// the last place at once may both be refused (the caller then checks
// again, see nonce_memory_shared).
struct nonce_accounts {
    using user_counts = std::map<std::string, std::atomic<size_t>>;
    std::shared_mutex counts_lock;
    user_counts per_user;
    std::atomic<size_t> total{0};
};

// The entries a user holds (for a look from outside; 0 for a user holding none).
size_t nonce_accounts_held(nonce_accounts *accounts, const std::string &user);

struct nonce_memory {
    using key = std::array<guint8, 16>;
    // The key is the first bytes of a SHA-256: any eight of them hash it.
    struct key_hash {
        size_t operator()(const key &k) const noexcept
        {
            size_t h;
            memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };
    struct entry {
        gint64 wall_expiry; // the token is outside the window after this wall time
        gint64 mono_expiry; // ... and after this monotonic time, had the clock not stepped
        nonce_accounts::user_counts::iterator user;
    };
    // (expiry, key), kept as a min-heap on the expiry.
    using expiry_heap = std::vector<std::pair<gint64, key>>;
    nonce_limits limits;
    std::unordered_map<key, entry, key_hash> entries;
    // Each entry is in one of these: waiting for its monotonic expiry, then
    // (when the wall clock was set back) for its wall expiry.
    expiry_heap by_mono;
    expiry_heap by_wall;
    // Where the entries are counted: the memory's own accounts, or those of
    // the nonce_memory_shared it is a shard of.
    nonce_accounts own;
    nonce_accounts *accounts = &own;

    nonce_memory() = default;
    nonce_memory(const nonce_memory &) = delete;
    nonce_memory &operator=(const nonce_memory &) = delete;
};

// A nonce memory many threads check at once: the entries are shared out
// among shards by key, each under a lock of its own; the users' shares and
// the whole memory are counted across them (with atomics), so the limits
// hold as for one memory. A key is always in the same shard: a replay is
// refused however many threads check it at once.
struct nonce_memory_shared {
    static constexpr size_t SHARDS = 64;
    struct shard {
        std::mutex lock;
        nonce_memory memory;
    };
    std::array<shard, SHARDS> shards;
    nonce_accounts accounts; // its counts_lock is taken inside a shard's lock, never the other way

    nonce_memory_shared();
    nonce_memory_shared(const nonce_memory_shared &) = delete;
    nonce_memory_shared &operator=(const nonce_memory_shared &) = delete;
};

// The key a (user, nonce) is remembered by: the first 128 bits of SHA-256
// over the length of the user name, the name and the nonce. A collision
// could only make a fresh token look replayed.
nonce_memory::key nonce_memory_key(const std::string &user, const std::string &nonce);

// As nonce_memory_check below, with the key made beforehand (outside any
// lock the memory is under).
nonce_verdict nonce_memory_check(nonce_memory *memory, const std::string &user, const nonce_memory::key &key,
                                 gint64 created_us, nonce_clock now);

// Checks a token's nonce (decoded bytes) and Created time (wall clock, us)
// and remembers it when it is new.
nonce_verdict nonce_memory_check(nonce_memory *memory, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now);

// The limits (window and shares) of a shared memory.
void nonce_memory_configure(nonce_memory_shared *memory, const nonce_limits &limits);

// nonce_memory_check on a shared memory; takes the locks it needs. A share
// that looks full is checked again once every shard forgot what expired.
nonce_verdict nonce_memory_check(nonce_memory_shared *memory, const std::string &user,
                                 const nonce_memory::key &key, gint64 created_us, nonce_clock now);

// Forgets the entries that expired by now.
void nonce_memory_expire(nonce_memory *memory, nonce_clock now);

#endif
