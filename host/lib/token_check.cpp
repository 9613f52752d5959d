// The host's check of a WS-Security UsernameToken (see token_check.h). The
// nonce memory is a shared one (nonce_memory.h) and takes its own locks;
// no other lock is held meanwhile: the user's entry is read from this
// thread's view of the users table and the digests are worked out before
// the memory is checked.
#include "token_check.h"

#include "auth_text.h"
#include "login_slowdown.h"
#include "username_token.h"
#include "wsdH.h"

#include <cstring>
#include <mutex>

namespace {

nonce_memory_shared token_nonces;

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

// The digits text[0..n) as a number; false for anything else.
bool read_digits(const char *text, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!g_ascii_isdigit(text[i]))
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
gint64 days_from_civil(int year, int month, int day)
{
    year -= month <= 2;
    const gint64 era = year / 400;
    const gint64 year_of_era = year - era * 400;
    const gint64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const gint64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The form clients send, YYYY-MM-DDTHH:MM:SS with up to six digits of
// fraction and Z, read without allocating; false for any other text (the
// caller then reads it as GLib does), including dates that do not exist.
bool read_created_utc(const char *text, gint64 *created_us)
{
    int year, month, day, hour, minute, second, micro = 0;
    if (!read_digits(text, 4, &year) || text[4] != '-' || !read_digits(text + 5, 2, &month) || text[7] != '-' ||
        !read_digits(text + 8, 2, &day) || text[10] != 'T' || !read_digits(text + 11, 2, &hour) ||
        text[13] != ':' || !read_digits(text + 14, 2, &minute) || text[16] != ':' ||
        !read_digits(text + 17, 2, &second))
        return false;
    const char *rest = text + 19;
    if (*rest == '.') {
        int digits = 0;
        for (rest++; g_ascii_isdigit(*rest) && digits < 6; rest++, digits++)
            micro = micro * 10 + (*rest - '0');
        if (digits == 0 || g_ascii_isdigit(*rest))
            return false;
        for (; digits < 6; digits++)
            micro *= 10;
    }
    if (rest[0] != 'Z' || rest[1] != '\0')
        return false;
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > g_date_get_days_in_month(GDateMonth(month), year) || hour > 23 || minute > 59 || second > 59)
        return false;
    const gint64 seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *created_us = seconds * G_TIME_SPAN_SECOND + micro;
    return true;
}

} // namespace

bool wsd_token_read_created(const char *text, gint64 *created_us)
{
    if (read_created_utc(text, created_us))
        return true;
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *created = g_date_time_new_from_iso8601(text, utc);
    g_time_zone_unref(utc);
    if (!created)
        return false;
    *created_us = g_date_time_to_unix(created) * G_TIME_SPAN_SECOND + g_date_time_get_microsecond(created);
    g_date_time_unref(created);
    return true;
}

namespace {

std::string decode_base64(const char *text)
{
    gsize len = 0;
    guchar *bytes = g_base64_decode(text, &len);
    std::string out(reinterpret_cast<char *>(bytes), len);
    g_free(bytes);
    return out;
}

// A wall time as Created is written, to the microsecond.
std::string created_text(gint64 us)
{
    const gint64 seconds = us >= 0 ? us / G_TIME_SPAN_SECOND
                                   : -((-us + G_TIME_SPAN_SECOND - 1) / G_TIME_SPAN_SECOND);
    GDateTime *t = g_date_time_new_from_unix_utc(seconds);
    if (!t)
        return "?";
    gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
    g_date_time_unref(t);
    std::string out = text ? text : "?";
    g_free(text);
    char fraction[16];
    g_snprintf(fraction, sizeof fraction, ".%06dZ", int(us - seconds * G_TIME_SPAN_SECOND));
    return out + fraction;
}

// A nonce the memory did not take as new, as the refusal says it. The
// caller proved the password: the reason of a full memory, and the start
// of the memory, may be told.
bool refuse_nonce(nonce_verdict verdict, gint64 window_us, gint64 start_us, wsd_token_refusal *refusal)
{
    std::string retry = " within " + std::to_string(window_us / G_TIME_SPAN_SECOND) + " s; retry later";
    switch (verdict) {
    case NONCE_REPLAYED:
        return refuse(refusal, "nonce already used");
    case NONCE_BEFORE_START:
        refusal->told = "Sender not Authorized: the token was created before the device started (at " +
                        created_text(start_us) +
                        "); a client whose clock is behind the device's reads the device's time with "
                        "GetSystemDateAndTime";
        return refuse(refusal, "created before the daemon started");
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
    if (!wsd_token_read_created(token->wsu__Created, &claim->created_us))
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

namespace {

// The checks that need no nonce memory: fresh within the window, a known
// user with a password, the password's digest.
bool verify_password(const wsd_token_claim &claim, const wsd_user *user, gint64 window_us, nonce_clock now,
                     wsd_token_refusal *refusal)
{
    const char *no_match = "unknown user or wrong password";
    if (!wsd_token_fresh(claim.created_us, now.wall_us, window_us))
        return refuse(refusal, "created time outside the allowed window");
    if (!user)
        return refuse(refusal, no_match);
    if (user->password.empty())
        return refuse(refusal, "user has no password for UsernameToken (HTTP digest only)");
    if (!wsd_token_digest_matches(claim.nonce, claim.created, user->password, claim.digest))
        return refuse(refusal, no_match);
    return true;
}

bool remember_nonce(nonce_verdict verdict, const nonce_limits &limits, nonce_clock now,
                    wsd_token_refusal *refusal)
{
    return verdict == NONCE_NEW ||
           refuse_nonce(verdict, limits.window_us, nonce_memory_start(limits, now), refusal);
}

// The window and start of token_nonces, readable without its locks
// (written with its limits, before any request is served).
nonce_limits token_limits;

} // namespace

bool wsd_token_verify(const wsd_token_claim &claim, const wsd_user *user, nonce_memory *memory, nonce_clock now,
                      wsd_token_refusal *refusal)
{
    return verify_password(claim, user, memory->limits.window_us, now, refusal) &&
           remember_nonce(nonce_memory_check(memory, claim.name, nonce_memory_key(claim.name, claim.nonce),
                                             claim.created_us, now),
                          memory->limits, now, refusal);
}

void wsd_token_configure(const nonce_limits &limits)
{
    nonce_memory_configure(&token_nonces, limits);
    token_limits = limits;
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
    const wsd_user *user = nullptr;
    bool valid = wsd_token_read(token, &claim, &refusal);
    if (valid) {
        nonce_clock now{g_get_real_time(), g_get_monotonic_time()};
        user = wsd_users_lookup(claim.name);
        valid =
            verify_password(claim, user, token_limits.window_us, now, &refusal) &&
            remember_nonce(nonce_memory_check(&token_nonces, claim.name,
                                              nonce_memory_key(claim.name, claim.nonce), claim.created_us, now),
                           token_limits, now, &refusal);
    }
    if (!valid) {
        wsd_request_state *state = wsd_request(soap);
        if (state && !refusal.told.empty())
            state->refusal = refusal.told;
        wsd_refuse_login(state, peer, claim.name.c_str(), "UsernameToken", refusal.why);
        return false;
    }
    *level = user->level;
    *user_name = claim.name;
    return true;
}
