// HTTP digest authentication (see http_digest.h). The settings and the
// nonce-count memory are under digest_lock, which is held alone: the user's
// entry is copied out of the users table before it is taken. The nonces'
// key is made once per process.
#include "http_digest.h"

#include "auth_text.h"
#include "glib_ptr.h"
#include "login_slowdown.h"
#include "users.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Checks digest logins without keeping a table of issued nonces: a nonce carries its own time
// stamp and a MAC over it, so wsd_digest_challenges can mint one and forget it.
// wsd_check_http_digest parses the header into parameters, reads them into a claim, then tests
// address, realm, nonce, response and nonce count in that order. Memory is spent on a nonce only
// once a valid response uses it. The settings and nc_memory are shared between requests;
// wsd_digest_configure replaces the former and sizes the latter.
std::mutex digest_lock;
wsd_digest_settings settings;
wsd_digest_nc_memory nc_memory;

// Written once, through secret_once, and only read afterwards, so nonce_mac needs no digest_lock.
// A new run draws a new key, so nonces of an earlier run fail the MAC check.
guint8 nonce_secret[32];
std::once_flag secret_once;

void init_secret()
{
    std::call_once(secret_once, [] {
        for (size_t i = 0; i < sizeof nonce_secret; i += 4) {
            guint32 r = g_random_int();
            memcpy(nonce_secret + i, &r, 4);
        }
        // Prefer the kernel's generator where it answers.
        if (FILE *f = fopen("/dev/urandom", "rb")) {
            // Overwrites the bytes drawn above. After a short read the rest keep their
            // g_random_int values, so the key is filled either way.
            size_t got = fread(nonce_secret, 1, sizeof nonce_secret, f);
            (void)got;
            fclose(f);
        }
    });
}

std::string hex(const guint8 *data, size_t len)
{
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += HEX_DIGITS[data[i] >> 4];
        out += HEX_DIGITS[data[i] & 15];
    }
    return out;
}

// The nonce's MAC over its time stamp: 128 bits of HMAC-SHA-256, in hex.
std::string nonce_mac(const std::string &stamp)
{
    init_secret();
    GHmac *mac = g_hmac_new(G_CHECKSUM_SHA256, nonce_secret, sizeof nonce_secret);
    g_hmac_update(mac, reinterpret_cast<const guchar *>(stamp.data()), stamp.size());
    guint8 out[32];
    gsize len = sizeof out;
    g_hmac_get_digest(mac, out, &len);
    g_hmac_unref(mac);
    // Keeps the first 16 of the 32 digest bytes, which makes the 32 hex digits
    // wsd_digest_nonce_check expects after the stamp.
    return hex(out, 16);
}

// Reads the stamp back from the first 16 digits: 00000000000f4240 gives 1000000 us. It verifies
// nothing, so the time means something only once the MAC has been checked.
gint64 nonce_issued_us(const std::string &nonce)
{
    return (gint64)g_ascii_strtoull(nonce.substr(0, 16).c_str(), nullptr, 16);
}

// Returns a copy, so a request works with one consistent realm and lifetime even when
// wsd_digest_configure runs meanwhile.
wsd_digest_settings current_settings()
{
    std::lock_guard<std::mutex> guard(digest_lock);
    return settings;
}

// H(name:realm:password) of a user: from the password, else the stored
// hash of the algorithm (empty when there is none).
std::string user_ha1(const wsd_user &user, const wsd_digest_claim &claim)
{
    if (!user.password.empty())
        return wsd_digest_hash(claim.algorithm, claim.name + ":" + claim.realm + ":" + user.password);
    // A stored hash has the realm baked in, so it stops matching when the configured realm
    // changes; a plain password is hashed afresh with the claim's realm.
    return claim.algorithm == WSD_DIGEST_MD5 ? user.ha1_md5 : user.ha1_sha256;
}

// True when the claim's response is the one its user's password (or
// stored hash) gives; *user is then the user's entry.
bool response_matches(const wsd_digest_claim &claim, const char *method, wsd_user *user)
{
    // An unknown user and a user without a hash for this algorithm both give an empty ha1. That
    // must never match, since any client could compute the response that follows from it.
    std::string ha1 = wsd_users_find(claim.name, user) ? user_ha1(*user, claim) : "";
    return !ha1.empty() &&
           wsd_equal_in_constant_time(
               wsd_digest_response(claim.algorithm, ha1, claim.nonce, claim.nc, claim.cnonce, method, claim.uri),
               claim.response);
}

// Notes the nonce count of a response found valid.
wsd_digest_nc_verdict note_nonce_count(const wsd_digest_claim &claim)
{
    std::lock_guard<std::mutex> guard(digest_lock);
    // The count is sent in hex: 0000000a is 10.
    return wsd_digest_nc_use(&nc_memory, claim.nonce, nonce_issued_us(claim.nonce),
                             strtoul(claim.nc.c_str(), nullptr, 16));
}

// Skips the characters of `set` from i on.
size_t skip(const std::string &text, size_t i, const char *set)
{
    while (i < text.size() && strchr(set, text[i]))
        i++;
    return i;
}

// Reads one value from i on (quoted text with backslash escapes, or a token
// up to the next comma); false for quoted text without its closing quote.
bool read_value(const std::string &header, size_t *i, std::string *value)
{
    // *i moves only on success. Quoted text is appended to *value, so the caller passes an empty
    // string.
    size_t at = *i;
    if (at < header.size() && header[at] == '"') {
        for (at++; at < header.size() && header[at] != '"'; at++) {
            // Steps onto the escaped character, so that the loop's test does not take an escaped
            // quote for the closing one.
            if (header[at] == '\\' && at + 1 < header.size())
                at++;
            *value += header[at];
        }
        if (at >= header.size())
            return false;
        *i = at + 1;
        return true;
    }
    // find gives npos for the last parameter; min turns that into the end of the header.
    size_t end = std::min(header.find(',', at), header.size());
    *value = header.substr(at, end - at);
    while (!value->empty() && value->back() == ' ')
        value->pop_back();
    *i = end;
    return true;
}

} // namespace

std::string wsd_digest_hash(wsd_digest_algorithm algorithm, const std::string &text)
{
    gchar_ptr h(g_compute_checksum_for_data(algorithm == WSD_DIGEST_MD5 ? G_CHECKSUM_MD5 : G_CHECKSUM_SHA256,
                                            reinterpret_cast<const guchar *>(text.data()), text.size()));
    return h.get();
}

std::string wsd_digest_response(wsd_digest_algorithm algorithm, const std::string &ha1, const std::string &nonce,
                                const std::string &nc, const std::string &cnonce, const std::string &method,
                                const std::string &uri)
{
    // ha2 covers method and address, so a response made for a GET does not pass for a POST. The
    // nonce, nc and cnonce go in as the text the client sent: nc turned into a number would lose
    // its leading zeros and change the hash.
    std::string ha2 = wsd_digest_hash(algorithm, method + ":" + uri);
    return wsd_digest_hash(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

std::string wsd_digest_nonce(gint64 now_us)
{
    // 16 digits and the closing null. The fixed width lets the stamp be cut off again at position
    // 16; the whole nonce has 16 + 32 = 48 characters.
    char stamp[17];
    snprintf(stamp, sizeof stamp, "%016" G_GINT64_MODIFIER "x", now_us);
    return stamp + nonce_mac(stamp);
}

int wsd_digest_nonce_check(const std::string &nonce, gint64 now_us, int lifetime_s)
{
    if (!wsd_is_hex(nonce, 48))
        return -1;
    // An altered stamp no longer fits its MAC, so from here on the time is one this process wrote.
    if (!wsd_equal_in_constant_time(nonce_mac(nonce.substr(0, 16)), nonce.substr(16)))
        return -1;
    gint64 issued = nonce_issued_us(nonce);
    if (issued > now_us)
        return -1;
    // A nonce of exactly the lifetime is still fresh: with 300 s, an age of 300000000 us gives 0
    // and one microsecond more gives 1.
    return now_us - issued > (gint64)lifetime_s * G_TIME_SPAN_SECOND ? 1 : 0;
}

bool wsd_digest_parse(const std::string &header, std::map<std::string, std::string> *params)
{
    params->clear();
    size_t i = skip(header, 0, " ");
    if (g_ascii_strncasecmp(header.c_str() + i, "Digest ", 7) != 0)
        return false;
    // Each round starts at a parameter name. Repeated and trailing commas are skipped, so "a=1,,
    // b=2," gives two parameters.
    for (i += 7; (i = skip(header, i, " ,\t")) < header.size();) {
        size_t eq = header.find('=', i);
        if (eq == std::string::npos)
            return false;
        std::string key = header.substr(i, eq - i);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        i = skip(header, eq + 1, " ");
        std::string value;
        if (!read_value(header, &i, &value))
            return false; // unterminated quoted text
        // Names are lower-cased before they are stored, so Realm and realm are duplicates. A
        // repeated name fails the whole header, as it would be unclear which value holds.
        if (key.empty() || !params->emplace(wsd_ascii_lower(key), value).second)
            return false;
    }
    return !params->empty();
}

// Takes p by value because [] inserts an empty string for an absent name, which the checks below
// then treat as missing. On failure the claim may be partly filled.
bool wsd_digest_read(std::map<std::string, std::string> p, wsd_digest_claim *claim, const char **why)
{
    auto fail = [why](const char *reason) {
        *why = reason;
        return false;
    };
    // Read first, so that a refusal further down can be logged with the name.
    claim->name = p["username"];
    std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
    if (!g_ascii_strcasecmp(algorithm.c_str(), "MD5"))
        claim->algorithm = WSD_DIGEST_MD5;
    else if (!g_ascii_strcasecmp(algorithm.c_str(), "SHA-256"))
        claim->algorithm = WSD_DIGEST_SHA256;
    else
        return fail("digest algorithm not supported");
    if (p["qop"] != "auth")
        return fail("digest without qop=auth");
    claim->nonce = p["nonce"];
    claim->nc = p["nc"];
    claim->cnonce = p["cnonce"];
    claim->uri = p["uri"];
    claim->realm = p["realm"];
    // wsd_digest_hash gives lower-case digits, so a client's upper-case ones are folded before the
    // two are compared.
    claim->response = wsd_ascii_lower(p["response"]);
    if (claim->nonce.empty() || claim->cnonce.empty() || !wsd_is_hex(claim->nc, 8) || claim->response.empty())
        return fail("digest parameters missing");
    return true;
}

wsd_digest_nc_verdict wsd_digest_nc_use(wsd_digest_nc_memory *m, const std::string &nonce, gint64 issued_us,
                                        unsigned long nc)
{
    auto use = m->nonces.find(nonce);
    if (use == m->nonces.end()) {
        // An unknown nonce from before the mark may be one whose counts were dropped, and starting
        // it with an empty set would accept old counts again. With capacity 2 and nonces issued at
        // 10, 20 and 30 used in that order, the third pushes out the first, the mark becomes 10,
        // and the first is stale if it returns.
        if (issued_us <= m->forgotten_until_us)
            return DIGEST_NC_STALE;
        use = m->nonces.emplace(nonce, wsd_digest_nc_memory::use{issued_us, {}}).first;
        m->order.push_back(nonce);
    }
    // Tested before the insert, so a full nonce is stale even for a count it has already seen.
    if (use->second.nc.size() >= wsd_digest_nc_memory::MAX_NC_PER_NONCE)
        return DIGEST_NC_STALE;
    wsd_digest_nc_verdict verdict = use->second.nc.insert(nc).second ? DIGEST_NC_NEW : DIGEST_NC_REUSED;
    // Room is made after the count is noted: with no room at all, the nonce
    // just used is forgotten, and so stale from now on.
    while (m->order.size() > m->capacity) {
        auto old = m->nonces.find(m->order.front());
        if (old != m->nonces.end()) {
            // The order is that of first use, not of issue, so the mark may only rise: dropping a
            // nonce issued at 20 and then one issued at 10 leaves it at 20.
            m->forgotten_until_us = std::max(m->forgotten_until_us, old->second.issued_us);
            m->nonces.erase(old);
        }
        m->order.pop_front();
    }
    return verdict;
}

void wsd_digest_configure(const wsd_digest_settings &s)
{
    std::lock_guard<std::mutex> guard(digest_lock);
    settings = s;
    // A smaller capacity drops no nonce here; the surplus goes when wsd_digest_nc_use next records
    // a count.
    nc_memory.capacity = s.nonce_memory;
}

bool wsd_check_http_digest(struct soap *soap, wsd_request_state *state, wsd_user_level *level,
                           std::string *user_name)
{
    *level = WSD_LEVEL_ANONYMOUS;
    wsd_digest_claim claim;
    // Captures claim by reference, so the log gets the name once wsd_digest_read has filled it,
    // and an empty one before that.
    auto refuse = [&](const char *why) {
        wsd_refuse_login(state, state->peer, claim.name.c_str(), "HTTP digest", why);
        return false;
    };
    auto stale = [&]() {
        // Not a failed login: the client retries with the fresh nonce.
        state->stale = true;
        return false;
    };
    std::map<std::string, std::string> params;
    const char *why = nullptr;
    if (!wsd_digest_parse(state->authorization, &params))
        return refuse("Authorization header not readable as digest");
    if (!wsd_digest_read(params, &claim, &why))
        return refuse(why);
    // The response is computed over claim.uri, so without this test one made for another address
    // would pass here.
    if (claim.uri != soap->path)
        return refuse("digest for another address");
    const wsd_digest_settings s = current_settings();
    if (claim.realm != s.realm)
        return refuse("digest for another realm");
    int nonce_state = wsd_digest_nonce_check(claim.nonce, g_get_monotonic_time(), s.nonce_lifetime_s);
    if (nonce_state < 0)
        return refuse("digest nonce not issued here");
    // Answered before the user is looked up, so an outdated nonce does not count as a failed login
    // whatever the password was.
    if (nonce_state > 0)
        return stale();
    wsd_user user;
    if (!response_matches(claim, soap->status == SOAP_GET ? "GET" : "POST", &user))
        return refuse("unknown user or wrong password");
    // Comes after the password check, so that a wrong response cannot use up a count the real
    // client still needs.
    wsd_digest_nc_verdict verdict = note_nonce_count(claim);
    if (verdict == DIGEST_NC_STALE)
        return stale();
    if (verdict == DIGEST_NC_REUSED)
        return refuse("digest nonce count already used");
    *level = user.level;
    *user_name = claim.name;
    return true;
}

std::vector<std::string> wsd_digest_challenges(bool stale)
{
    const std::string realm = current_settings().realm;
    // Both challenges share one nonce, as it does not depend on the algorithm. SHA-256 is listed
    // first because HTTP digest challenges stand in order of preference.
    const std::string nonce = wsd_digest_nonce(g_get_monotonic_time());
    std::vector<std::string> out;
    for (const char *alg : {"SHA-256", "MD5"}) {
        gchar_ptr challenge(g_strdup_printf("Digest realm=\"%s\", qop=\"auth\", algorithm=%s, nonce=\"%s\"%s",
                                            realm.c_str(), alg, nonce.c_str(), stale ? ", stale=true" : ""));
        out.push_back(challenge.get());
    }
    return out;
}
