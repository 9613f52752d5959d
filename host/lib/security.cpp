// WS-Security UsernameToken authentication and the ONVIF default access
// policy over the operations' access names.
#include "wsd_host.h"

#include "wsdH.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_set>

namespace {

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
    {"tds:GetServices", PRE_AUTH},
    {"tds:GetCapabilities", PRE_AUTH},
    {"tds:GetSystemDateAndTime", PRE_AUTH},
};

// The ONVIF default access policy: lowest user level allowed per class.
bool level_allows(wsd_user_level level, access_class cls)
{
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

struct user_entry {
    wsd_user_level level;
    std::string password;
};

std::mutex auth_lock;
wsd_auth_settings settings;
std::map<std::string, user_entry> users;

// Nonces seen within the clock window, oldest first.
std::deque<std::string> nonce_order;
std::unordered_set<std::string> nonce_seen;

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

bool equal_in_constant_time(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string token_digest(const std::string &nonce, const char *created, const std::string &password)
{
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created), strlen(created));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), password.size());
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sha1, digest, &len);
    g_checksum_free(sha1);
    gchar *b64 = g_base64_encode(digest, len);
    std::string out = b64;
    g_free(b64);
    return out;
}

// True when the nonce was not seen before; remembers it. Caller holds auth_lock.
bool remember_nonce(const std::string &nonce)
{
    if (nonce_seen.count(nonce))
        return false;
    nonce_seen.insert(nonce);
    nonce_order.push_back(nonce);
    while (nonce_order.size() > settings.nonce_memory) {
        nonce_seen.erase(nonce_order.front());
        nonce_order.pop_front();
    }
    return true;
}

// Checks the UsernameToken of the request. Returns false for a token that is
// present but not valid; *level is the caller's level.
bool check_username_token(struct soap *soap, wsd_user_level *level, std::string *user)
{
    *level = WSD_LEVEL_ANONYMOUS;
    if (!soap->header || !soap->header->wsse__Security || !soap->header->wsse__Security->UsernameToken)
        return true;
    const struct _wsse__UsernameToken *token = soap->header->wsse__Security->UsernameToken;
    const char *peer = wsd_request(soap) ? wsd_request(soap)->peer.c_str() : "";
    const char *name = token->Username ? token->Username : "";
    auto refuse = [&](const char *why) {
        g_message("login of \"%s\" from %s refused: %s", name, peer, why);
        return false;
    };
    if (!token->Password || !token->Password->__item)
        return refuse("no password digest");
    if (token->Password->Type && !g_str_has_suffix(token->Password->Type, "#PasswordDigest"))
        return refuse("password not sent as a digest");
    if (!token->Nonce || !token->Nonce->__item || !*token->Nonce->__item)
        return refuse("no nonce");
    if (!token->wsu__Created || !*token->wsu__Created)
        return refuse("no created time");
    GDateTime *created = g_date_time_new_from_iso8601(token->wsu__Created, NULL);
    if (!created)
        return refuse("created time not readable");
    GDateTime *now = g_date_time_new_now_utc();
    GTimeSpan skew = g_date_time_difference(now, created);
    g_date_time_unref(now);
    g_date_time_unref(created);
    gsize nonce_len = 0;
    guchar *nonce_bytes = g_base64_decode(token->Nonce->__item, &nonce_len);
    std::string nonce(reinterpret_cast<char *>(nonce_bytes), nonce_len);
    g_free(nonce_bytes);

    std::lock_guard<std::mutex> guard(auth_lock);
    if (skew > (GTimeSpan)settings.max_clock_skew_s * G_TIME_SPAN_SECOND ||
        skew < -(GTimeSpan)settings.max_clock_skew_s * G_TIME_SPAN_SECOND)
        return refuse("created time outside the allowed window");
    auto it = users.find(name);
    if (it == users.end())
        return refuse("unknown user or wrong password");
    std::string expected = token_digest(nonce, token->wsu__Created, it->second.password);
    if (!equal_in_constant_time(expected, token->Password->__item))
        return refuse("unknown user or wrong password");
    if (!remember_nonce(std::string(token->Nonce->__item)))
        return refuse("nonce already used");
    *level = it->second.level;
    *user = name;
    return true;
}

} // namespace

bool wsd_auth_configure(const wsd_auth_settings &s)
{
    std::map<std::string, user_entry> loaded;
    if (!s.users_file.empty()) {
        struct stat st;
        if (stat(s.users_file.c_str(), &st) != 0) {
            g_warning("users file %s: %s", s.users_file.c_str(), g_strerror(errno));
            return false;
        }
        if (st.st_mode & (S_IRWXG | S_IRWXO)) {
            g_warning("users file %s is accessible to others than its owner; refusing to read it (chmod 600)",
                      s.users_file.c_str());
            return false;
        }
        std::ifstream in(s.users_file);
        std::string line;
        int lineno = 0;
        while (std::getline(in, line)) {
            lineno++;
            if (line.empty() || line[0] == '#')
                continue;
            size_t a = line.find(':');
            size_t b = a == std::string::npos ? a : line.find(':', a + 1);
            wsd_user_level level;
            if (b == std::string::npos || a == 0 || !parse_level(line.substr(a + 1, b - a - 1), &level)) {
                g_warning("users file %s: line %d is not name:level:password", s.users_file.c_str(), lineno);
                return false;
            }
            loaded[line.substr(0, a)] = user_entry{level, line.substr(b + 1)};
        }
    }
    std::lock_guard<std::mutex> guard(auth_lock);
    settings = s;
    users.swap(loaded);
    g_message("%zu users known", users.size());
    return true;
}

extern "C" int wssecurity_uh_allowed_access(struct soap *soap, const char *access_name)
{
    wsd_request_state *state = wsd_request(soap);
    if (!state || !access_name)
        return 0;
    bool valid = true;
    if (!state->authenticated) {
        wsd_user_level level;
        std::string user;
        valid = check_username_token(soap, &level, &user);
        state->authenticated = true;
        state->level = valid ? level : WSD_LEVEL_ANONYMOUS;
        state->user = user;
        state->credentials_failed = !valid;
    } else {
        valid = !state->credentials_failed;
    }
    auto it = access_classes.find(access_name);
    access_class cls = it == access_classes.end() ? UNRECOVERABLE : it->second;
    if (cls == PRE_AUTH)
        return 1;
    if (!valid)
        return 0;
    bool allowed = level_allows(state->level, cls);
    if (!allowed)
        g_message("%s refused to %s from %s", access_name,
                  state->user.empty() ? "an anonymous caller" : state->user.c_str(), state->peer.c_str());
    return allowed ? 1 : 0;
}
