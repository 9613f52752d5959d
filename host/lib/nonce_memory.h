// The memory of UsernameToken nonces for replay detection. It keeps a
// 64-bit digest of each (user, nonce) for as long as a token carrying it
// could still be accepted: Created within the window (max clock skew) both
// ways of the clock. The digests are kept by Created time, in slices of a
// sixteenth of the window, each a sorted array: a replay carries the very
// Created it was taken with (the password digest covers it), so a check
// looks in one slice only, and a slice is forgotten whole once no token of
// it can be fresh again (at most a sixteenth of the window after its
// last). An entry costs 8 bytes, at most 16 with its array's room to grow
// (nonce_memory_bytes). Each user has a share of it; when a user's share
// is full, that user's new logins are refused until entries expire, and no
// live nonce is ever forgotten. The clocks are passed in.
#ifndef HOST_NONCE_MEMORY_H
#define HOST_NONCE_MEMORY_H

#include <glib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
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
    size_t per_user = 65536;                     // entries one user may hold
    size_t total = 262144;                       // entries held in all
    // When the memory began (the daemon's start). A token created before it
    // may have been taken by an earlier run, whose memory is gone: it is
    // refused, whatever the window. The default refuses nothing for it.
    nonce_clock start{G_MININT64 / 2, 0};
};

// The start of the memory on the wall clock at `now`: the wall time it
// began, or earlier when the wall clock has been set back since by more
// than a second (by as much), so that a clock set back does not refuse
// every client until it has caught up again.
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
    // The first 64 bits of a SHA-256 (nonce_memory_key).
    using key = guint64;
    // The entries of tokens created within one slice of time.
    struct slice {
        gint64 wall_expiry = 0;          // no token of the slice is fresh after this wall time
        gint64 mono_expiry = G_MININT64; // ... nor after this monotonic time, had the clock not stepped
        std::vector<key> keys;           // sorted
        // The places each user holds here, given back when the slice goes.
        std::vector<std::pair<nonce_accounts::user_counts::iterator, size_t>> users;
    };
    nonce_limits limits;
    std::map<gint64, slice> slices; // by Created / slice length (nonce_slice_us)
    size_t held = 0;                // entries in all slices
    // Where the entries are counted: the memory's own accounts, or those of
    // the nonce_memory_shared it is a shard of.
    nonce_accounts own;
    nonce_accounts *accounts = &own;

    nonce_memory() = default;
    nonce_memory(const nonce_memory &) = delete;
    nonce_memory &operator=(const nonce_memory &) = delete;
};

// The length of a slice: a sixteenth of the window (at least 1 us).
gint64 nonce_slice_us(const nonce_limits &limits);

// The bytes a memory holds for its entries: the slices' arrays as
// allocated, and each slice's own record and map node.
size_t nonce_memory_bytes(const nonce_memory *memory);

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

// The key a (user, nonce) is remembered by: the first 64 bits of SHA-256
// over the length of the user name, the name and the nonce. A collision
// could only make a fresh token look replayed, and only one created in the
// same slice (with 65536 entries in one slice, one fresh token in 2^48).
nonce_memory::key nonce_memory_key(const std::string &user, const std::string &nonce);

// The shard of a nonce_memory_shared a key is in.
size_t nonce_shard_of(nonce_memory::key k);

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
