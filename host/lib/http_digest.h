// HTTP digest authentication (qop=auth, MD5 and SHA-256): the challenge's
// nonces this process mints and recognises, the Authorization header's
// parameters, the response check, and the nonce counts used per nonce.
#ifndef HOST_HTTP_DIGEST_H
#define HOST_HTTP_DIGEST_H

#include "wsd_host.h"

#include <glib.h>

#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

enum wsd_digest_algorithm { WSD_DIGEST_MD5, WSD_DIGEST_SHA256 };
// Lower-case hex H(text).
std::string wsd_digest_hash(wsd_digest_algorithm algorithm, const std::string &text);
// The response a client computes for qop=auth.
std::string wsd_digest_response(wsd_digest_algorithm algorithm, const std::string &ha1, const std::string &nonce,
                                const std::string &nc, const std::string &cnonce, const std::string &method,
                                const std::string &uri);
// A fresh nonce bound to this process and the given time (monotonic, us).
std::string wsd_digest_nonce(gint64 now_us);
// 0: valid and fresh; 1: valid but stale; -1: not issued by this process.
int wsd_digest_nonce_check(const std::string &nonce, gint64 now_us, int lifetime_s);
// The parameters of an Authorization: Digest header (names lower case);
// false when it is not a digest header or cannot be read.
bool wsd_digest_parse(const std::string &header, std::map<std::string, std::string> *params);

// What an Authorization header claims, read from its parameters.
struct wsd_digest_claim {
    std::string name;
    wsd_digest_algorithm algorithm = WSD_DIGEST_MD5;
    std::string nonce, nc, cnonce, uri, realm;
    std::string response; // lower case
};
// Reads the claim from the parameters; false with the reason (for the log)
// when a parameter is missing or not one this host takes.
bool wsd_digest_read(std::map<std::string, std::string> params, wsd_digest_claim *claim, const char **why);

// The nonce counts used per nonce. A nonce forgotten for room counts as
// stale from then on (so do all issued before it), and so does one whose
// counts fill their share: the client takes a fresh nonce.
struct wsd_digest_nc_memory {
    static constexpr size_t MAX_NC_PER_NONCE = 4096;
    struct use {
        gint64 issued_us;
        std::set<unsigned long> nc;
    };
    size_t capacity = 4096; // nonces remembered
    std::map<std::string, use> nonces;
    std::deque<std::string> order; // oldest first
    gint64 forgotten_until_us = G_MININT64;
};
enum wsd_digest_nc_verdict { DIGEST_NC_NEW, DIGEST_NC_REUSED, DIGEST_NC_STALE };
// Checks and remembers the nonce count of a valid response to a nonce
// issued at issued_us.
wsd_digest_nc_verdict wsd_digest_nc_use(wsd_digest_nc_memory *memory, const std::string &nonce, gint64 issued_us,
                                        unsigned long nc);

struct wsd_digest_settings {
    std::string realm = "wsd";
    int nonce_lifetime_s = 300; // a nonce is stale after this
    size_t nonce_memory = 4096; // nonces whose counts are remembered
};
void wsd_digest_configure(const wsd_digest_settings &settings);

// Checks the request's HTTP digest Authorization header. False for
// credentials that are present but not valid (logged and slowed down, or
// state->stale set for a nonce that is only too old); else *level and
// *user are the caller's.
bool wsd_check_http_digest(struct soap *soap, wsd_request_state *state, wsd_user_level *level, std::string *user);

#endif
