// Authentication (WS-Security UsernameToken, HTTP digest), the slowing
// down of repeated failed logins, and the ONVIF default access policy over
// the operations' access names.
#include "wsd_host.h"

#include "log_limited.h"
#include "nonce_memory.h"
#include "username_token.h"
#include "wsdH.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <tuple>

namespace {

// Establishes who sent a request and which operations that caller may use.
// wssecurity_uh_allowed_access is the gate: it has wsd_authenticate check the credentials once per
// request, a UsernameToken first and HTTP digest only if there is none, and then compares the
// caller's level with the class of the operation. Failed logins are counted per address and delay
// the answer. Settings, users, used nonces and failures are shared between requests and guarded by
// auth_lock. The user table starts empty, so nobody can log in before wsd_auth_configure has
// loaded it.
enum access_class {
    PRE_AUTH,
    READ_SYSTEM,
    READ_SYSTEM_SENSITIVE,
    READ_SYSTEM_SECRET,
    WRITE_SYSTEM,
    UNRECOVERABLE,
    READ_MEDIA,
    ACTUATE,
};

// Access class of each operation the host knows by access name.
const std::map<std::string, access_class> access_classes = {
    {"tan:GetServiceCapabilities", PRE_AUTH},
    {"tan:GetSupportedRules", READ_MEDIA},
    {"tan:GetRules", READ_MEDIA},
    {"tan:GetRuleOptions", READ_MEDIA},
    {"tan:CreateRules", ACTUATE},
    {"tan:ModifyRules", ACTUATE},
    {"tan:DeleteRules", ACTUATE},
    {"tan:GetSupportedAnalyticsModules", READ_MEDIA},
    {"tan:GetAnalyticsModules", READ_MEDIA},
    {"tan:GetAnalyticsModuleOptions", READ_MEDIA},
    {"tan:CreateAnalyticsModules", ACTUATE},
    {"tan:ModifyAnalyticsModules", ACTUATE},
    {"tan:DeleteAnalyticsModules", ACTUATE},
    // The event service; Renew and Unsubscribe (its subscription manager's) by their
    // WS-BaseNotification element names.
    {"tev:GetServiceCapabilities", PRE_AUTH},
    {"tev:GetEventProperties", READ_MEDIA},
    {"tev:CreatePullPointSubscription", READ_MEDIA},
    {"tev:PullMessages", READ_MEDIA},
    {"tev:SetSynchronizationPoint", READ_MEDIA},
    {"wsnt:Renew", READ_MEDIA},
    {"wsnt:Unsubscribe", READ_MEDIA},
    {"tds:GetServices", PRE_AUTH},
    {"tds:GetCapabilities", PRE_AUTH},
    {"tds:GetSystemDateAndTime", PRE_AUTH},
};

// The prefix of the access names of each service namespace the table covers.
const std::map<std::string, std::string> access_prefixes = {
    {"http://www.onvif.org/ver20/analytics/wsdl", "tan"},
    {"http://www.onvif.org/ver10/device/wsdl", "tds"},
    {"http://www.onvif.org/ver10/events/wsdl", "tev"},
    {"http://docs.oasis-open.org/wsn/b-2", "wsnt"},
};

// The ONVIF default access policy: lowest user level allowed per class.
bool level_allows(wsd_user_level level, access_class cls)
{
    // The comparisons rely on the user levels rising from anonymous to administrator. There is no
    // default case, so compilers can warn about a class added without a rule; a value outside the
    // enum ends in the refusal below.
    switch (cls) {
    case PRE_AUTH:
        return true;
    case READ_SYSTEM:
    case READ_MEDIA:
        return level >= WSD_LEVEL_USER;
    case READ_SYSTEM_SENSITIVE:
    case ACTUATE:
        return level >= WSD_LEVEL_OPERATOR;
    case READ_SYSTEM_SECRET:
    case WRITE_SYSTEM:
    case UNRECOVERABLE:
        return level >= WSD_LEVEL_ADMINISTRATOR;
    }
    return false;
}

// Holds either a password, which serves both login methods, or one digest hash, which serves HTTP
// digest with that hash's algorithm alone.
struct user_entry {
    wsd_user_level level;
    std::string password;     // empty when only digest hashes are known
    // The realm is part of the hash, so a changed digest_realm makes stored hashes useless.
    std::string ha1_md5;      // H(name:realm:password), lower-case hex
    std::string ha1_sha256;
};

// Guards the settings and the user, nonce and failure tables below. It is not recursive:
// refuse_login takes it, so it must be released before a login is refused.
std::mutex auth_lock;
wsd_auth_settings settings;
std::map<std::string, user_entry> users;

// UsernameToken nonces seen within the clock window, per user.
nonce_memory token_nonces;

// HTTP digest: nc values used per nonce, and the issue time up to which
// nonces were forgotten for room (those count as stale).
struct digest_use {
    gint64 issued_us;
    // Each value is accepted once per nonce, in whatever order the values arrive.
    std::set<unsigned long> nc;
};
std::map<std::string, digest_use> digest_nonces;
// The nonces of digest_nonces in order of first use, to pick the one to forget next.
std::deque<std::string> digest_order;
// Starts at the lowest value, so no nonce counts as forgotten before the first one is dropped.
gint64 digest_forgotten_until_us = G_MININT64;
// A nonce used this often is reported as stale, so the client moves on to a fresh one and the set
// stays bounded.
const size_t max_nc_per_nonce = 4096;

// Recent failed logins per client address.
std::map<std::string, std::deque<gint64>> failures;
const size_t max_failure_addresses = 4096;

// Made anew in each process, so digest nonces handed out before a restart are no longer recognised
// after it.
guint8 nonce_secret[32];
std::once_flag secret_once;

void init_secret()
{
    // Threads that need the secret at the same moment wait here until one of them has filled it; a
    // change after that would void the nonces already handed out.
    std::call_once(secret_once, [] {
        // Filled from GLib's generator first, so each byte is set even if the read below fails or
        // comes up short.
        for (size_t i = 0; i < sizeof nonce_secret; i += 4) {
            guint32 r = g_random_int();
            memcpy(nonce_secret + i, &r, 4);
        }
        // Prefer the kernel's generator where it answers.
        if (FILE *f = fopen("/dev/urandom", "rb")) {
            size_t got = fread(nonce_secret, 1, sizeof nonce_secret, f);
            (void)got;
            fclose(f);
        }
    });
}

bool parse_level(const std::string &s, wsd_user_level *level)
{
    if (s == "Administrator")
        *level = WSD_LEVEL_ADMINISTRATOR;
    else if (s == "Operator")
        *level = WSD_LEVEL_OPERATOR;
    else if (s == "User")
        *level = WSD_LEVEL_USER;
    else
        return false;
    return true;
}

// Goes through all bytes even after a difference, so the time taken does not tell how much of a
// digest was right. Only a difference in length ends it early.
bool equal_in_constant_time(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_hex(const std::string &s, size_t len)
{
    if (s.size() != len)
        return false;
    for (char c : s)
        if (!g_ascii_isxdigit(c))
            return false;
    return true;
}

// A client-given text made safe for one log line.
std::string printable(const char *text)
{
    // Escapes line breaks, quotes and bytes outside ASCII, so the text can neither start a new log
    // line nor end the quotes around it.
    gchar *esc = g_strescape(text ? text : "", NULL);
    std::string out = esc;
    g_free(esc);
    // Cut after escaping, so the limit counts the characters that reach the log.
    if (out.size() > 64)
        out = out.substr(0, 64) + "...";
    return out;
}

// Counts a failed login of an address and returns the delay to apply.
// Caller holds auth_lock.
int note_failure(const std::string &peer)
{
    // The monotonic clock keeps the window right when the system time is changed.
    gint64 now = g_get_monotonic_time();
    gint64 window = (gint64)settings.failure_window_s * G_TIME_SPAN_SECOND;
    // Keeps the table bounded. Addresses whose last failure has left the window go first; if that
    // frees no room, the entry with the lowest key is dropped.
    if (failures.size() >= max_failure_addresses) {
        for (auto it = failures.begin(); it != failures.end();) {
            if (it->second.empty() || now - it->second.back() > window)
                it = failures.erase(it);
            else
                ++it;
        }
        if (failures.size() >= max_failure_addresses)
            failures.erase(failures.begin());
    }
    auto &times = failures[peer];
    while (!times.empty() && now - times.front() > window)
        times.pop_front();
    times.push_back(now);
    // The oldest times go first, so the count handed on below is at most 1024.
    while (times.size() > 1024)
        times.pop_front();
    return wsd_failure_delay_ms(static_cast<int>(times.size()), settings.failure_delay_ms,
                                settings.failure_delay_max_ms);
}

// Logs a refused login (never its secret) and slows the answer down: the
// front end holds the answer for the delay, without a worker.
void refuse_login(wsd_request_state *state, const std::string &peer, const char *name, const char *how,
                  const char *why)
{
    int delay;
    {
        // Held for the counting only; the logging below does without it.
        std::lock_guard<std::mutex> guard(auth_lock);
        delay = note_failure(peer);
    }
    LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "refused logins", peer.c_str(), "login of \"%s\" from %s by %s refused: %s",
                printable(name).c_str(), peer.c_str(), how, why);
    // Only ever raised, so a later refusal within the same request cannot shorten the delay.
    if (state && delay > state->answer_delay_ms)
        state->answer_delay_ms = delay;
}

// Checks the UsernameToken of the request. Returns false for a token that is
// present but not valid; *level is the caller's level. *present tells
// whether the request had a token.
bool check_username_token(struct soap *soap, const std::string &peer, wsd_user_level *level, std::string *user,
                          bool *present)
{
    *level = WSD_LEVEL_ANONYMOUS;
    *present = false;
    // A missing token is no failure: true with *present false lets wsd_authenticate go on to the
    // Authorization header.
    if (!soap->header || !soap->header->wsse__Security || !soap->header->wsse__Security->UsernameToken)
        return true;
    *present = true;
    const struct _wsse__UsernameToken *token = soap->header->wsse__Security->UsernameToken;
    const char *name = token->Username ? token->Username : "";
    // Takes auth_lock through refuse_login, so it may be called only outside the locked block
    // below.
    auto refuse = [&](const char *why) {
        refuse_login(wsd_request(soap), peer, name, "UsernameToken", why);
        return false;
    };
    if (!token->Password || !token->Password->__item)
        return refuse("no password digest");
    // A token without a Type goes on and is checked as a digest.
    if (token->Password->Type && !g_str_has_suffix(token->Password->Type, "#PasswordDigest"))
        return refuse("password not sent as a digest");
    if (!token->Nonce || !token->Nonce->__item || !*token->Nonce->__item)
        return refuse("no nonce");
    wsd_request_state *state = wsd_request(soap);
    // Refused before it is decoded or remembered, with the reason told.
    static const std::string too_long = "Sender not Authorized: the nonce is longer than " +
                                        std::to_string(WSD_TOKEN_MAX_NONCE_BYTES) + " bytes";
    // strnlen stops one character past the limit, so an oversized text is not walked to its end.
    if (strnlen(token->Nonce->__item, WSD_TOKEN_MAX_NONCE_TEXT + 1) > WSD_TOKEN_MAX_NONCE_TEXT) {
        if (state)
            state->refusal = too_long;
        return refuse("nonce too long");
    }
    if (!token->wsu__Created || !*token->wsu__Created)
        return refuse("no created time");
    // UTC applies only when the text names no zone of its own.
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *created = g_date_time_new_from_iso8601(token->wsu__Created, utc);
    g_time_zone_unref(utc);
    if (!created)
        return refuse("created time not readable");
    // Microseconds since 1970, the same scale as g_get_real_time: 10.25 s becomes 10250000.
    gint64 created_us = g_date_time_to_unix(created) * G_TIME_SPAN_SECOND + g_date_time_get_microsecond(created);
    g_date_time_unref(created);
    // The created time is compared with the wall clock; the monotonic reading goes to the nonce
    // memory along with it.
    nonce_clock now{g_get_real_time(), g_get_monotonic_time()};
    gsize nonce_len = 0;
    guchar *nonce_bytes = g_base64_decode(token->Nonce->__item, &nonce_len);
    // Built with an explicit length, because the decoded bytes may contain zeros.
    std::string nonce(reinterpret_cast<char *>(nonce_bytes), nonce_len);
    g_free(nonce_bytes);
    // Base64 decoding skips characters it does not know, so a text made up of those ends up empty
    // here.
    if (nonce.empty())
        return refuse("no nonce");
    if (nonce.size() > WSD_TOKEN_MAX_NONCE_BYTES) {
        if (state)
            state->refusal = too_long;
        return refuse("nonce too long");
    }

    // Set under the lock but acted on after it, because refuse takes the lock again.
    const char *why = nullptr;
    std::string told;
    {
        std::lock_guard<std::mutex> guard(auth_lock);
        auto it = users.find(name);
        gint64 skew = now.wall_us - created_us;
        gint64 window = (gint64)settings.max_clock_skew_s * G_TIME_SPAN_SECOND;
        nonce_verdict verdict = NONCE_OUTSIDE_WINDOW;
        // The order of these checks matters. The nonce memory is asked last, after the digest has
        // matched, so wrong guesses take up no room in it. The window reaches both ways and
        // includes its ends: with a skew of 5 s, a token dated 5 s ago or 5 s ahead passes this
        // check, and one of 6 s does not.
        if (skew > window || skew < -window)
            why = "created time outside the allowed window";
        else if (it == users.end())
            why = "unknown user or wrong password";
        else if (it->second.password.empty())
            why = "user has no password for UsernameToken (HTTP digest only)";
        else if (!equal_in_constant_time(wsd_token_digest(nonce, token->wsu__Created, it->second.password),
                                         token->Password->__item))
            why = "unknown user or wrong password";
        // The same nonce bytes may come in another Base64 spelling: the
        // decoded bytes are what is remembered.
        else if ((verdict = nonce_memory_check(&token_nonces, name, nonce, created_us, now)) != NONCE_NEW) {
            // The caller proved the password: the reason may be told.
            std::string retry = " within " + std::to_string(settings.max_clock_skew_s) + " s; retry later";
            switch (verdict) {
            // Leaves told empty, so this reason goes to the log but not into state->refusal.
            case NONCE_REPLAYED:
                why = "nonce already used";
                break;
            case NONCE_USER_FULL:
                why = "too many logins of this user within the clock window";
                told = "Sender not Authorized: too many logins of this user" + retry;
                break;
            case NONCE_FULL:
                why = "too many logins within the clock window";
                told = "Sender not Authorized: too many logins" + retry;
                break;
            default:
                why = "created time outside the allowed window";
            }
        } else {
            *level = it->second.level;
            *user = name;
        }
    }
    if (why) {
        // told is filled only after the password has matched, so a caller who guesses learns
        // nothing from it.
        if (state && !told.empty())
            state->refusal = told;
        return refuse(why);
    }
    return true;
}

// Writes the high half of each byte first and in lower case: 0x4f becomes "4f". The nonce check
// compares this text directly, so the letter case matters.
std::string hex(const guint8 *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Signs the stamp with the process secret and keeps the first 16 of the 32 bytes, which makes 32
// hex digits. This lets the host recognise its own nonces without storing those it hands out.
std::string nonce_mac(const std::string &stamp)
{
    init_secret();
    GHmac *mac = g_hmac_new(G_CHECKSUM_SHA256, nonce_secret, sizeof nonce_secret);
    g_hmac_update(mac, reinterpret_cast<const guchar *>(stamp.data()), stamp.size());
    guint8 out[32];
    gsize len = sizeof out;
    g_hmac_get_digest(mac, out, &len);
    g_hmac_unref(mac);
    return hex(out, 16);
}

// Checks an HTTP digest Authorization header. Returns false for credentials
// that are present but not valid (state->stale set for a stale nonce).
bool check_http_digest(struct soap *soap, wsd_request_state *state, wsd_user_level *level, std::string *user)
{
    *level = WSD_LEVEL_ANONYMOUS;
    std::map<std::string, std::string> p;
    std::string name;
    auto refuse = [&](const char *why) {
        refuse_login(state, state->peer, name.c_str(), "HTTP digest", why);
        return false;
    };
    if (!wsd_digest_parse(state->authorization, &p))
        return refuse("Authorization header not readable as digest");
    // The refuse lambda reads name by reference, so refusals from here on log who tried; the one
    // above logs an empty name.
    name = p["username"];
    wsd_digest_algorithm alg;
    // A header without an algorithm means MD5, as the digest standard has it.
    std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
    if (!g_ascii_strcasecmp(algorithm.c_str(), "MD5"))
        alg = WSD_DIGEST_MD5;
    else if (!g_ascii_strcasecmp(algorithm.c_str(), "SHA-256"))
        alg = WSD_DIGEST_SHA256;
    else
        return refuse("digest algorithm not supported");
    // Reading a missing key from the map gives an empty string, so an absent qop is refused like a
    // wrong one. The nc and cnonce values used below belong to this mode.
    if (p["qop"] != "auth")
        return refuse("digest without qop=auth");
    const std::string &nonce = p["nonce"], &nc = p["nc"], &cnonce = p["cnonce"], &uri = p["uri"];
    if (nonce.empty() || cnonce.empty() || !is_hex(nc, 8) || p["response"].empty())
        return refuse("digest parameters missing");
    // The client's response covers this uri, so comparing it with the requested path ties the
    // credentials to this request.
    if (uri != soap->path)
        return refuse("digest for another address");
    std::string realm;
    int lifetime;
    {
        // Copied out so the lock is free while the nonce is checked; it is taken again for the
        // user and nonce tables.
        std::lock_guard<std::mutex> guard(auth_lock);
        realm = settings.digest_realm;
        lifetime = settings.digest_nonce_lifetime_s;
    }
    if (p["realm"] != realm)
        return refuse("digest for another realm");
    // Has to be the clock that wsd_digest_challenges stamps nonces with, or the ages would mean
    // nothing.
    gint64 now = g_get_monotonic_time();
    int nonce_state = wsd_digest_nonce_check(nonce, now, lifetime);
    if (nonce_state < 0)
        return refuse("digest nonce not issued here");
    if (nonce_state > 0) {
        // Not a failed login: the client retries with the fresh nonce.
        state->stale = true;
        return false;
    }
    // Eight checked hex digits fit any unsigned long. The number is what is remembered, so
    // 0000000a and 0000000A count as the same use.
    unsigned long ncv = strtoul(nc.c_str(), nullptr, 16);
    // The issue time from the first 16 digits, which the nonce check above has already verified.
    gint64 issued = (gint64)g_ascii_strtoull(nonce.substr(0, 16).c_str(), nullptr, 16);
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> guard(auth_lock);
        auto it = users.find(name);
        std::string ha1;
        if (it != users.end()) {
            // A user known only by the other algorithm's hash leaves ha1 empty and is refused
            // below.
            if (!it->second.password.empty())
                ha1 = wsd_digest_hash(alg, name + ":" + realm + ":" + it->second.password);
            else
                ha1 = alg == WSD_DIGEST_MD5 ? it->second.ha1_md5 : it->second.ha1_sha256;
        }
        std::string response = p["response"];
        // The computed response is in lower case, while a client may send its own in upper case.
        for (char &c : response)
            c = g_ascii_tolower(c);
        // An empty ha1 has to be refused before comparing, since a response for it can be computed
        // without any password. The method is fixed to POST, so a digest made for another method
        // does not match.
        if (ha1.empty() ||
            !equal_in_constant_time(wsd_digest_response(alg, ha1, nonce, nc, cnonce, "POST", uri), response))
            why = "unknown user or wrong password";
        if (!why) {
            // Reached only with a correct response, so failed logins add nothing to the nonce
            // tables.
            auto use = digest_nonces.find(nonce);
            if (use == digest_nonces.end()) {
                // A nonce not in the table is either new or was forgotten. One issued no later
                // than the newest forgotten one could be either, so it counts as stale and the
                // client has to take a fresh one.
                if (issued <= digest_forgotten_until_us) {
                    state->stale = true;
                    return false;
                }
                use = digest_nonces.emplace(nonce, digest_use{issued, {}}).first;
                digest_order.push_back(nonce);
                // Example with room for 2: nonces issued at 10, 20 and 30 are used in that order.
                // Adding 30 drops 10 and moves the mark to 10, so nonce 10 is stale from then on,
                // while 20 and 30 keep their counts.
                while (digest_order.size() > settings.nonce_memory) {
                    auto old = digest_nonces.find(digest_order.front());
                    if (old != digest_nonces.end()) {
                        // Nonces leave in order of first use, not of issue, so an older one may
                        // follow a newer one; the mark must never move back.
                        digest_forgotten_until_us = std::max(digest_forgotten_until_us, old->second.issued_us);
                        digest_nonces.erase(old);
                    }
                    digest_order.pop_front();
                }
            }
            if (use->second.nc.size() >= max_nc_per_nonce) {
                state->stale = true;
                return false;
            }
            // The insert fails for a value already in the set, which is how a repeated request is
            // noticed.
            if (!use->second.nc.insert(ncv).second)
                why = "digest nonce count already used";
        }
        // With no reason set, ha1 was not empty, so the user was found and it is valid here.
        if (!why) {
            *level = it->second.level;
            *user = name;
        }
    }
    if (why)
        return refuse(why);
    return true;
}

} // namespace

// Returns lower-case hex: 32 digits for MD5, 64 for SHA-256.
std::string wsd_digest_hash(wsd_digest_algorithm algorithm, const std::string &text)
{
    gchar *h = g_compute_checksum_for_data(algorithm == WSD_DIGEST_MD5 ? G_CHECKSUM_MD5 : G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar *>(text.data()), text.size());
    std::string out = h;
    g_free(h);
    return out;
}

// The qop is written into the hash as auth, so callers must have made sure that the client uses
// that mode, as check_http_digest does.
std::string wsd_digest_response(wsd_digest_algorithm algorithm, const std::string &ha1, const std::string &nonce,
                                const std::string &nc, const std::string &cnonce, const std::string &method,
                                const std::string &uri)
{
    std::string ha2 = wsd_digest_hash(algorithm, method + ":" + uri);
    return wsd_digest_hash(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

// The nonce is 48 hex digits: 16 for the issue time and 32 for its signature. An issue time of
// 1000000 microseconds gives the stamp 00000000000f4240.
std::string wsd_digest_nonce(gint64 now_us)
{
    char stamp[17];
    snprintf(stamp, sizeof stamp, "%016" G_GINT64_MODIFIER "x", now_us);
    return stamp + nonce_mac(stamp);
}

// Returns 0 for a usable nonce, 1 for one of ours that is too old and -1 for anything else. With a
// lifetime of 60 s, a nonce exactly 60 s old still gives 0; one microsecond more gives 1.
int wsd_digest_nonce_check(const std::string &nonce, gint64 now_us, int lifetime_s)
{
    if (!is_hex(nonce, 48))
        return -1;
    std::string stamp = nonce.substr(0, 16);
    if (!equal_in_constant_time(nonce_mac(stamp), nonce.substr(16)))
        return -1;
    gint64 issued = (gint64)g_ascii_strtoull(stamp.c_str(), nullptr, 16);
    // Also keeps the age computed below from being negative.
    if (issued > now_us)
        return -1;
    return now_us - issued > (gint64)lifetime_s * G_TIME_SPAN_SECOND ? 1 : 0;
}

// Fills *params with lower-case names and unquoted values: Digest Qop=auth, uri="/a,b" gives qop
// as auth and uri as /a,b. False means the text is malformed or has no parameters; *params may
// then hold the part read so far.
bool wsd_digest_parse(const std::string &header, std::map<std::string, std::string> *params)
{
    params->clear();
    size_t i = 0;
    while (i < header.size() && header[i] == ' ')
        i++;
    if (g_ascii_strncasecmp(header.c_str() + i, "Digest ", 7) != 0)
        return false;
    i += 7;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',' || header[i] == '\t'))
            i++;
        if (i >= header.size())
            break;
        size_t eq = header.find('=', i);
        if (eq == std::string::npos)
            return false;
        std::string key = header.substr(i, eq - i);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        for (char &c : key)
            c = g_ascii_tolower(c);
        i = eq + 1;
        while (i < header.size() && header[i] == ' ')
            i++;
        std::string value;
        if (i < header.size() && header[i] == '"') {
            i++;
            while (i < header.size() && header[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (header[i] == '\\' && i + 1 < header.size())
                    i++;
                value += header[i++];
            }
            if (i >= header.size())
                return false; // unterminated quoted text
            i++;
        } else {
            size_t end = header.find(',', i);
            if (end == std::string::npos)
                end = header.size();
            value = header.substr(i, end - i);
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
            // Stays on the comma, which the skipping at the top of the loop passes over.
            i = end;
        }
        // A repeated parameter is refused, so the values checked cannot depend on which copy was
        // read.
        if (key.empty() || params->count(key))
            return false;
        (*params)[key] = value;
    }
    return !params->empty();
}

// The first failure costs nothing, and each further one adds a step up to the maximum. With a step
// of 500 and a maximum of 3000, 1 failure gives 0, 3 give 1000, and 10 would give 4500 but are
// held at 3000.
int wsd_failure_delay_ms(int recent_failures, int step_ms, int max_ms)
{
    if (recent_failures <= 1 || step_ms <= 0)
        return 0;
    long delay = (long)step_ms * (recent_failures - 1);
    return delay > max_ms ? max_ms : (int)delay;
}

// Offers one challenge per algorithm, both with the same nonce and SHA-256 first. The stale flag
// tells the client that it may retry with the new nonce without asking for the password again.
std::vector<std::string> wsd_digest_challenges(bool stale)
{
    std::string realm;
    {
        std::lock_guard<std::mutex> guard(auth_lock);
        realm = settings.digest_realm;
    }
    std::string nonce = wsd_digest_nonce(g_get_monotonic_time());
    std::vector<std::string> out;
    for (const char *alg : {"SHA-256", "MD5"}) {
        gchar *challenge = g_strdup_printf("Digest realm=\"%s\", qop=\"auth\", algorithm=%s, nonce=\"%s\"%s",
                                           realm.c_str(), alg, nonce.c_str(), stale ? ", stale=true" : "");
        out.push_back(challenge);
        g_free(challenge);
    }
    return out;
}

// Reads the users into a local table and swaps it in only after the whole file was accepted, so on
// failure the earlier users and settings stay in force. Without a users file the table becomes
// empty.
bool wsd_auth_configure(const wsd_auth_settings &s)
{
    std::map<std::string, user_entry> loaded;
    if (!s.users_file.empty()) {
        FILE *f = fopen(s.users_file.c_str(), "r");
        struct stat st;
        // The mode is taken from the open file and not from its path, so it belongs to the very
        // file that is read.
        if (!f || fstat(fileno(f), &st) != 0) {
            g_warning("users file %s: %s", s.users_file.c_str(), g_strerror(errno));
            if (f)
                fclose(f);
            return false;
        }
        // Any permission bit for group or others is enough to refuse: 0600 passes, 0640 does not.
        if (st.st_mode & (S_IRWXG | S_IRWXO)) {
            g_warning("users file %s is accessible to others than its owner; refusing to read it (chmod 600)",
                      s.users_file.c_str());
            fclose(f);
            return false;
        }
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t got;
        int lineno = 0;
        bool ok = true;
        // getline reuses and enlarges the same buffer, which is why it is freed once after the
        // loop.
        while (ok && (got = getline(&buf, &cap, f)) >= 0) {
            lineno++;
            std::string line(buf, got);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (line.empty() || line[0] == '#')
                continue;
            // Only the first two colons separate fields, so a password may contain more of them:
            // "u1:User:a:b" has the password "a:b".
            size_t a = line.find(':');
            size_t b = a == std::string::npos ? a : line.find(':', a + 1);
            wsd_user_level level;
            if (b == std::string::npos || a == 0 || !parse_level(line.substr(a + 1, b - a - 1), &level)) {
                g_warning("users file %s: line %d is not name:level:password", s.users_file.c_str(), lineno);
                ok = false;
                break;
            }
            user_entry entry{level, line.substr(b + 1), "", ""};
            // At most one tag applies, because a match empties the password that the next round
            // looks at.
            for (auto [tag, len, slot] : {std::make_tuple("{digest-md5}", 32, &entry.ha1_md5),
                                          std::make_tuple("{digest-sha256}", 64, &entry.ha1_sha256)}) {
                if (!g_str_has_prefix(entry.password.c_str(), tag))
                    continue;
                std::string h = entry.password.substr(strlen(tag));
                if (!is_hex(h, len)) {
                    g_warning("users file %s: line %d: %s needs %d hex digits", s.users_file.c_str(), lineno,
                              tag, len);
                    ok = false;
                }
                for (char &c : h)
                    c = g_ascii_tolower(c);
                *slot = h;
                entry.password.clear();
            }
            // If a name is listed twice, the later line counts.
            loaded[line.substr(0, a)] = entry;
        }
        free(buf);
        fclose(f);
        if (!ok)
            return false;
    }
    std::lock_guard<std::mutex> guard(auth_lock);
    settings = s;
    // The former users are now in loaded, which was declared before the guard and is therefore
    // freed after the lock is released.
    users.swap(loaded);
    // Only the limits are replaced; token_nonces itself is not reset, so a reload does not make
    // used nonces acceptable again.
    token_nonces.limits = nonce_limits{(gint64)s.max_clock_skew_s * G_TIME_SPAN_SECOND, s.nonce_memory_per_user,
                                       s.nonce_memory_total};
    g_message("%zu users known", users.size());
    if (s.nonce_memory_total < s.nonce_memory_per_user * users.size())
        g_warning("nonce_memory_total (%zu) is below nonce_memory_per_user (%zu) times the %zu users: users "
                  "logging in often can fill it and hold back the others' logins",
                  s.nonce_memory_total, s.nonce_memory_per_user, users.size());
    return true;
}

// Does its work once per request. Checking the same token a second time would find its own nonce
// already used and turn a good login into a failed one.
void wsd_authenticate(struct soap *soap)
{
    wsd_request_state *state = wsd_request(soap);
    if (!state || state->authenticated)
        return;
    wsd_user_level level = WSD_LEVEL_ANONYMOUS;
    std::string user;
    bool token_present = false;
    bool valid = check_username_token(soap, state->peer, &level, &user, &token_present);
    // A token takes precedence, even one that failed. An Authorization header of another scheme is
    // ignored here: the caller stays anonymous and it does not count as a failed login.
    if (!token_present && !state->authorization.empty() &&
        g_ascii_strncasecmp(state->authorization.c_str(), "Digest ", 7) == 0)
        valid = check_http_digest(soap, state, &level, &user);
    state->authenticated = true;
    // valid is also true when no credentials came at all; the level is then still anonymous.
    state->level = valid ? level : WSD_LEVEL_ANONYMOUS;
    state->user = valid ? user : std::string();
    state->credentials_failed = !valid;
    // The toolkit writes the context's header into the response: the
    // caller's credentials must not go back out.
    soap->header = nullptr;
}

// Returns 1 to let the operation run and 0 to refuse it.
extern "C" int wssecurity_uh_allowed_access(struct soap *soap, const char *access_name)
{
    wsd_request_state *state = wsd_request(soap);
    if (!state || !access_name)
        return 0;
    state->operation_started = true;
    // Comes before the exit for PRE_AUTH, so that bad credentials are counted and the request
    // header is cleared for open operations too.
    wsd_authenticate(soap);
    const bool valid = !state->credentials_failed;
    auto it = access_classes.find(access_name);
    // A name missing from the table gets a class that only administrators pass, so a forgotten
    // entry closes an operation and does not open it.
    access_class cls = it == access_classes.end() ? UNRECOVERABLE : it->second;
    // Open operations stay open even to a caller whose credentials were wrong.
    if (cls == PRE_AUTH)
        return 1;
    bool allowed = valid && level_allows(state->level, cls);
    // Asks for a digest login when credentials failed and an Authorization header was sent, or
    // when a caller without credentials was refused. A failed token without that header gets no
    // challenge, nor does a known user whose level is too low.
    if (!allowed && (!valid ? state->authorization.size() || state->stale : state->level == WSD_LEVEL_ANONYMOUS))
        state->challenge = true;
    // Failed logins were already logged by refuse_login, so this covers callers who are merely not
    // allowed.
    if (!allowed && valid)
        LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "refused requests", state->peer.c_str(), "%s refused to %s from %s",
                    access_name, state->user.empty() ? "an anonymous caller" : state->user.c_str(),
                    state->peer.c_str());
    return allowed ? 1 : 0;
}

// Returns 0 for an operation the table does not know, 1 for an open one and 2 for one that needs a
// login. The events namespace with PullMessages gives tev:PullMessages and 2. *access_name is also
// set for an unknown operation of a known namespace, and left alone when the namespace is unknown.
int wsd_access_class_of(const char *ns, const char *operation, std::string *access_name)
{
    if (!ns || !operation)
        return 0;
    auto prefix = access_prefixes.find(ns);
    if (prefix == access_prefixes.end())
        return 0;
    *access_name = prefix->second + ":" + operation;
    auto it = access_classes.find(*access_name);
    if (it == access_classes.end())
        return 0;
    return it->second == PRE_AUTH ? 1 : 2;
}
