// The host's check of a WS-Security UsernameToken: read the token, check
// that its Created time is within the clock window, its PasswordDigest
// against the user's password, and that its nonce was not used before
// within that window (the nonce memory, nonce_memory.h).
#ifndef HOST_TOKEN_CHECK_H
#define HOST_TOKEN_CHECK_H

#include "nonce_memory.h"
#include "users.h"
#include "wsd_host.h"

#include <glib.h>

#include <string>

struct _wsse__UsernameToken;

// What a token claims.
struct wsd_token_claim {
    std::string name;      // the Username
    std::string digest;    // the PasswordDigest text
    std::string nonce;     // the nonce's decoded bytes
    std::string created;   // the Created text, as sent (it is digested as sent)
    gint64 created_us = 0; // the same as a time (wall clock, us)
};

// Why a token is refused: `why` for the log; `told`, when not empty, the
// NotAuthorized reason the sender may be told.
struct wsd_token_refusal {
    const char *why = nullptr;
    std::string told;
};

// Reads the parts of a token; false (with the refusal) for a token without
// a digest, nonce or Created time, or with a nonce too long to take.
bool wsd_token_read(const struct _wsse__UsernameToken *token, wsd_token_claim *claim, wsd_token_refusal *refusal);

// True when Created is at most window_us away from the clock, either way.
bool wsd_token_fresh(gint64 created_us, gint64 now_us, gint64 window_us);

// Checks a claim of the named user (null: unknown user) with the clocks at
// `now`: fresh, the password's digest, a nonce new within the window
// (remembered then). The window is the memory's.
bool wsd_token_verify(const wsd_token_claim &claim, const wsd_user *user, nonce_memory *memory, nonce_clock now,
                      wsd_token_refusal *refusal);

// The window and the nonce memory's bounds.
void wsd_token_configure(const nonce_limits &limits);

// Checks the UsernameToken of the request, if it has one (*present). False
// for a token that is present but not valid (logged, the answer slowed
// down); else *level and *user are the caller's.
bool wsd_check_username_token(struct soap *soap, const std::string &peer, wsd_user_level *level,
                              std::string *user, bool *present);

#endif
