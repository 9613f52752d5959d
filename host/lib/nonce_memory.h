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
#include <map>
#include <string>

struct nonce_limits {
    gint64 window_us = 300 * G_TIME_SPAN_SECOND; // Created may be this far from the clock, both ways
    size_t per_user = 8192;                      // entries one user may hold
    size_t total = 32768;                        // entries held in all
};

// The clocks a check runs at: the wall clock (Created is compared with it)
// and the monotonic one (elapsed time, which a clock step does not change).
struct nonce_clock {
    gint64 wall_us;
    gint64 mono_us;
};

enum nonce_verdict {
    NONCE_NEW,            // remembered; the token may be accepted
    NONCE_REPLAYED,       // seen before within the window
    NONCE_OUTSIDE_WINDOW, // Created too far from the clock
    NONCE_USER_FULL,      // the user's share is full
    NONCE_FULL,           // the whole memory is full
};

struct nonce_memory {
    using key = std::array<guint8, 16>;
    struct entry {
        gint64 wall_expiry;  // the token is outside the window after this wall time
        gint64 mono_expiry;  // ... and after this monotonic time, had the clock not stepped
        std::map<std::string, size_t>::iterator user;
    };
    nonce_limits limits;
    std::map<key, entry> entries;
    // Each entry is in one of these: waiting for its monotonic expiry, then
    // (when the wall clock was set back) for its wall expiry.
    std::multimap<gint64, key> by_mono;
    std::multimap<gint64, key> by_wall;
    std::map<std::string, size_t> per_user; // entries held per user
};

// Checks a token's nonce (decoded bytes) and Created time (wall clock, us)
// and remembers it when it is new.
nonce_verdict nonce_memory_check(nonce_memory *memory, const std::string &user, const std::string &nonce,
                                 gint64 created_us, nonce_clock now);

// Forgets the entries that expired by now.
void nonce_memory_expire(nonce_memory *memory, nonce_clock now);

#endif
