// Authentication of a request: WS-Security UsernameToken (token_check.cpp),
// else HTTP digest (http_digest.cpp), against the users file (users.cpp),
// refused logins slowed down (login_slowdown.cpp); the access check over
// the outcome is access_policy.cpp's.
//
// Locks: each of those units keeps its state under a lock of its own, and
// no two of them are ever held at once (a user's entry is read from the
// users table, without its lock once the thread has read the table, before
// the token's or the digest's memory is locked), so
// there is no order to keep between them. (Inside the nonce memory, a
// shard's lock is taken before the lock of its counts: nonce_memory.h.)
#include "wsd_host.h"

#include "http_digest.h"
#include "login_slowdown.h"
#include "token_check.h"
#include "users.h"

#include <glib.h>

bool wsd_auth_configure(const wsd_auth_settings &s)
{
    wsd_user_table users;
    std::string error;
    if (!s.users_file.empty() && !wsd_users_load(s.users_file, &users, &error)) {
        g_warning("%s", error.c_str());
        return false;
    }
    const size_t user_count = users.size();
    wsd_users_set(std::move(users));
    nonce_limits token_limits{(gint64)s.max_clock_skew_s * G_TIME_SPAN_SECOND, s.nonce_memory_per_user,
                              s.nonce_memory_total};
    if (s.refuse_tokens_before_start)
        token_limits.start = nonce_clock{g_get_real_time(), g_get_monotonic_time()};
    wsd_token_configure(token_limits);
    wsd_digest_configure(wsd_digest_settings{s.digest_realm, s.digest_nonce_lifetime_s, s.nonce_memory});
    wsd_slowdown_configure(wsd_slowdown_settings{s.failure_delay_ms, s.failure_window_s, s.failure_delay_max_ms});
    g_message("%zu users known", user_count);
    if (s.nonce_memory_total < s.nonce_memory_per_user * user_count)
        g_warning("nonce_memory_total (%zu) is below nonce_memory_per_user (%zu) times the %zu users: users "
                  "logging in often can fill it and hold back the others' logins",
                  s.nonce_memory_total, s.nonce_memory_per_user, user_count);
    return true;
}

void wsd_authenticate(struct soap *soap)
{
    wsd_request_state *state = wsd_request(soap);
    if (!state || state->authenticated)
        return;
    wsd_user_level level = WSD_LEVEL_ANONYMOUS;
    std::string user;
    bool token_present = false;
    bool valid = wsd_check_username_token(soap, state->peer, &level, &user, &token_present);
    if (!token_present && !state->authorization.empty() &&
        g_ascii_strncasecmp(state->authorization.c_str(), "Digest ", 7) == 0)
        valid = wsd_check_http_digest(soap, state, &level, &user);
    state->authenticated = true;
    state->level = valid ? level : WSD_LEVEL_ANONYMOUS;
    state->user = valid ? user : std::string();
    state->credentials_failed = !valid;
    // The toolkit writes the context's header into the response: the
    // caller's credentials must not go back out.
    soap->header = nullptr;
}

extern "C" int wsd_request_caller(struct soap *soap, const char **user)
{
    wsd_request_state *state = wsd_request(soap);
    if (user)
        *user = state && state->authenticated ? soap_strdup(soap, state->user.c_str()) : "";
    if (!state || !state->authenticated)
        return WSD_CALLER_ANONYMOUS;
    static_assert(int(WSD_LEVEL_ADMINISTRATOR) == WSD_CALLER_ADMINISTRATOR &&
                      int(WSD_LEVEL_USER) == WSD_CALLER_USER,
                  "the levels are told as they are kept");
    return int(state->level);
}
