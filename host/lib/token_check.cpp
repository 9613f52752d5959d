// The host's check of a WS-Security UsernameToken (see token_check.h). The
// nonce memory is under token_lock, which is held alone: the user's entry
// is copied out of the users table before it is taken.
#include "token_check.h"

#include "auth_text.h"
#include "login_slowdown.h"
#include "username_token.h"
#include "wsdH.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex token_lock;
nonce_memory token_nonces;

// A nonce refused before it is decoded or remembered, with the reason told.
bool refuse_long_nonce(wsd_token_refusal *refusal)
{
    static const std::string too_long = "Sender not Authorized: the nonce is longer than " +
                                        std::to_string(WSD_TOKEN_MAX_NONCE_BYTES) + " bytes";
    refusal->why = "nonce too long";
    refusal->told = too_long;
    return false;
}

bool refuse(wsd_token_refusal *refusal, const char *why)
{
    refusal->why = why;
    return false;
}

// Created as a time (wall clock, us); false when it cannot be read.
bool read_created(const char *text, gint64 *created_us)
{
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *created = g_date_time_new_from_iso8601(text, utc);
    g_time_zone_unref(utc);
    if (!created)
        return false;
    *created_us = g_date_time_to_unix(created) * G_TIME_SPAN_SECOND + g_date_time_get_microsecond(created);
    g_date_time_unref(created);
    return true;
}

std::string decode_base64(const char *text)
{
    gsize len = 0;
    guchar *bytes = g_base64_decode(text, &len);
    std::string out(reinterpret_cast<char *>(bytes), len);
    g_free(bytes);
    return out;
}

// A nonce the memory did not take as new, as the refusal says it. The
// caller proved the password: the reason of a full memory may be told.
bool refuse_nonce(nonce_verdict verdict, gint64 window_us, wsd_token_refusal *refusal)
{
    std::string retry = " within " + std::to_string(window_us / G_TIME_SPAN_SECOND) + " s; retry later";
    switch (verdict) {
    case NONCE_REPLAYED:
        return refuse(refusal, "nonce already used");
    case NONCE_USER_FULL:
        refusal->told = "Sender not Authorized: too many logins of this user" + retry;
        return refuse(refusal, "too many logins of this user within the clock window");
    case NONCE_FULL:
        refusal->told = "Sender not Authorized: too many logins" + retry;
        return refuse(refusal, "too many logins within the clock window");
    default:
        return refuse(refusal, "created time outside the allowed window");
    }
}

} // namespace

bool wsd_token_read(const struct _wsse__UsernameToken *token, wsd_token_claim *claim, wsd_token_refusal *refusal)
{
    claim->name = token->Username ? token->Username : "";
    if (!token->Password || !token->Password->__item)
        return refuse(refusal, "no password digest");
    if (token->Password->Type && !g_str_has_suffix(token->Password->Type, WSD_TOKEN_DIGEST_FRAGMENT))
        return refuse(refusal, "password not sent as a digest");
    if (!token->Nonce || !token->Nonce->__item || !*token->Nonce->__item)
        return refuse(refusal, "no nonce");
    if (strnlen(token->Nonce->__item, WSD_TOKEN_MAX_NONCE_TEXT + 1) > WSD_TOKEN_MAX_NONCE_TEXT)
        return refuse_long_nonce(refusal);
    if (!token->wsu__Created || !*token->wsu__Created)
        return refuse(refusal, "no created time");
    if (!read_created(token->wsu__Created, &claim->created_us))
        return refuse(refusal, "created time not readable");
    // The same nonce bytes may come in another Base64 spelling: the decoded
    // bytes are what is digested and remembered.
    claim->nonce = decode_base64(token->Nonce->__item);
    if (claim->nonce.empty())
        return refuse(refusal, "no nonce");
    if (claim->nonce.size() > WSD_TOKEN_MAX_NONCE_BYTES)
        return refuse_long_nonce(refusal);
    claim->created = token->wsu__Created;
    claim->digest = token->Password->__item;
    return true;
}

bool wsd_token_fresh(gint64 created_us, gint64 now_us, gint64 window_us)
{
    gint64 skew = now_us - created_us;
    return skew <= window_us && skew >= -window_us;
}

bool wsd_token_verify(const wsd_token_claim &claim, const wsd_user *user, nonce_memory *memory, nonce_clock now,
                      wsd_token_refusal *refusal)
{
    const char *no_match = "unknown user or wrong password";
    if (!wsd_token_fresh(claim.created_us, now.wall_us, memory->limits.window_us))
        return refuse(refusal, "created time outside the allowed window");
    if (!user)
        return refuse(refusal, no_match);
    if (user->password.empty())
        return refuse(refusal, "user has no password for UsernameToken (HTTP digest only)");
    if (!wsd_equal_in_constant_time(wsd_token_digest(claim.nonce, claim.created, user->password), claim.digest))
        return refuse(refusal, no_match);
    nonce_verdict verdict = nonce_memory_check(memory, claim.name, claim.nonce, claim.created_us, now);
    if (verdict != NONCE_NEW)
        return refuse_nonce(verdict, memory->limits.window_us, refusal);
    return true;
}

void wsd_token_configure(const nonce_limits &limits)
{
    std::lock_guard<std::mutex> guard(token_lock);
    token_nonces.limits = limits;
}

bool wsd_check_username_token(struct soap *soap, const std::string &peer, wsd_user_level *level,
                              std::string *user_name, bool *present)
{
    *level = WSD_LEVEL_ANONYMOUS;
    *present = soap->header && soap->header->wsse__Security && soap->header->wsse__Security->UsernameToken;
    if (!*present)
        return true;
    const struct _wsse__UsernameToken *token = soap->header->wsse__Security->UsernameToken;
    wsd_token_claim claim;
    wsd_token_refusal refusal;
    wsd_user user;
    bool known = false;
    bool valid = wsd_token_read(token, &claim, &refusal);
    if (valid) {
        nonce_clock now{g_get_real_time(), g_get_monotonic_time()};
        known = wsd_users_find(claim.name, &user);
        std::lock_guard<std::mutex> guard(token_lock);
        valid = wsd_token_verify(claim, known ? &user : nullptr, &token_nonces, now, &refusal);
    }
    if (!valid) {
        wsd_request_state *state = wsd_request(soap);
        if (state && !refusal.told.empty())
            state->refusal = refusal.told;
        wsd_refuse_login(state, peer, claim.name.c_str(), "UsernameToken", refusal.why);
        return false;
    }
    *level = user.level;
    *user_name = claim.name;
    return true;
}
