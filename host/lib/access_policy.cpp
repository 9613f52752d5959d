// The access policy (see access_policy.h) and the access check the modules
// call. The policy is written when a module is loaded and read by every
// request, under policy_lock (shared for reading). Lock order: the
// registry's lock, then policy_lock (a module's policy is added while the
// module is being loaded); nothing is locked while policy_lock is held.
#include "access_policy.h"

#include "auth_text.h"
#include "log_limited.h"

#include <glib.h>

#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

namespace {

// Collects the policy texts of the loaded modules into one shared table and decides from it
// whether a caller may run an operation. A text is parsed line by line into a separate policy,
// checked against what is already known, and merged only when every line is accepted. At request
// time the access check authenticates the caller, looks up the class of the access name and
// compares it with the caller's level. A second lookup builds the access name from a namespace and
// an operation, and tells whether the operation is open to anyone.
std::shared_mutex policy_lock;
wsd_access_policy policy;

constexpr std::pair<const char *, wsd_access_class> CLASS_NAMES[] = {
    {"PRE_AUTH", WSD_ACCESS_PRE_AUTH},
    {"READ_SYSTEM", WSD_ACCESS_READ_SYSTEM},
    {"READ_SYSTEM_SENSITIVE", WSD_ACCESS_READ_SYSTEM_SENSITIVE},
    {"READ_SYSTEM_SECRET", WSD_ACCESS_READ_SYSTEM_SECRET},
    {"WRITE_SYSTEM", WSD_ACCESS_WRITE_SYSTEM},
    {"UNRECOVERABLE", WSD_ACCESS_UNRECOVERABLE},
    {"READ_MEDIA", WSD_ACCESS_READ_MEDIA},
    {"ACTUATE", WSD_ACCESS_ACTUATE},
};

// The whitespace-separated fields of a line.
std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// An access name: PREFIX:NAME, both parts present.
bool is_access_name(const std::string &name)
{
    size_t colon = name.find(':');
    return colon != std::string::npos && colon > 0 && colon + 1 < name.size() &&
           name.find(':', colon + 1) == std::string::npos;
}

const std::string *prefix_of_namespace(const wsd_access_policy &p, const std::string &ns)
{
    auto it = p.prefixes.find(ns);
    return it == p.prefixes.end() ? nullptr : &it->second;
}

// The map is keyed by namespace, so the reverse lookup walks all of it. At most one entry can
// match, because take_namespace refuses a second namespace for a bound prefix.
const std::string *namespace_of_prefix(const wsd_access_policy &p, const std::string &prefix)
{
    for (const auto &[ns, bound] : p.prefixes)
        if (bound == prefix)
            return &ns;
    return nullptr;
}

// namespace PREFIX URI: false with *why when it contradicts a binding made
// before, here or by another policy.
bool take_namespace(const std::vector<std::string> &f, const wsd_access_policy &known, wsd_access_policy *p,
                    std::string *why)
{
    if (f.size() != 3 || f[1].find(':') != std::string::npos) {
        *why = "a namespace line is \"namespace PREFIX URI\"";
        return false;
    }
    const std::string &prefix = f[1], &ns = f[2];
    // Both directions are checked in both policies. With "tan" bound to URI A, "namespace tan B"
    // fails on the prefix and "namespace tns A" fails on the namespace, while repeating "namespace
    // tan A" is accepted.
    for (const wsd_access_policy *seen : {&known, static_cast<const wsd_access_policy *>(p)}) {
        const std::string *bound = prefix_of_namespace(*seen, ns);
        const std::string *other = namespace_of_prefix(*seen, prefix);
        if ((bound && *bound != prefix) || (other && *other != ns)) {
            *why = "namespace " + ns + " or prefix " + prefix + " is already bound otherwise";
            return false;
        }
    }
    p->prefixes[ns] = prefix;
    return true;
}

// PREFIX:NAME CLASS: false with *why for a name already named here, or by
// another policy with another class.
bool take_name(const std::vector<std::string> &f, const wsd_access_policy &known, wsd_access_policy *p,
               std::string *why)
{
    wsd_access_class cls;
    if (f.size() != 2 || !is_access_name(f[0])) {
        *why = "not \"PREFIX:NAME CLASS\"";
        return false;
    }
    if (!wsd_access_class_parse(f[1], &cls)) {
        *why = "unknown access class \"" + f[1] + "\"";
        return false;
    }
    auto before = known.classes.find(f[0]);
    // Within one text a repeated name is an error even with the same class. Across policies the
    // same name is accepted as long as the classes agree.
    if (p->classes.count(f[0]) || (before != known.classes.end() && before->second != cls)) {
        *why = f[0] + " is already given a class";
        return false;
    }
    p->classes[f[0]] = cls;
    return true;
}

} // namespace

bool wsd_access_allowed(wsd_user_level level, wsd_access_class cls)
{
    // The >= tests rely on wsd_user_level rising with the rights of the level. There is no default
    // case: a value outside the enum reaches the final return and is refused.
    switch (cls) {
    case WSD_ACCESS_PRE_AUTH:
        return true;
    case WSD_ACCESS_READ_SYSTEM:
    case WSD_ACCESS_READ_MEDIA:
        return level >= WSD_LEVEL_USER;
    case WSD_ACCESS_READ_SYSTEM_SENSITIVE:
    case WSD_ACCESS_ACTUATE:
        return level >= WSD_LEVEL_OPERATOR;
    case WSD_ACCESS_READ_SYSTEM_SECRET:
    case WSD_ACCESS_WRITE_SYSTEM:
    case WSD_ACCESS_UNRECOVERABLE:
        return level >= WSD_LEVEL_ADMINISTRATOR;
    }
    return false;
}

bool wsd_access_class_parse(const std::string &name, wsd_access_class *cls)
{
    for (const auto &[text, value] : CLASS_NAMES)
        if (name == text) {
            *cls = value;
            return true;
        }
    return false;
}

bool wsd_access_policy_parse(const std::string &text, const wsd_access_policy &known, wsd_access_policy *out,
                             std::string *error)
{
    // Entries are gathered in a local policy, so a bad line leaves *out untouched even when
    // earlier lines were good.
    wsd_access_policy parsed;
    std::istringstream in(text);
    int lineno = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines are counted too, so the number in *error is the line's place in
        // the file.
        lineno++;
        std::vector<std::string> f = fields_of(line);
        // A '#' starts a comment only as the first character of the first field. In "tan:GetRules
        // READ_MEDIA # note" it is a third field, and the line is refused for having four fields.
        if (f.empty() || f[0][0] == '#')
            continue;
        std::string why;
        // The keyword cannot hide an access name, since "namespace" has no colon and
        // is_access_name requires one.
        bool ok = f[0] == "namespace" ? take_namespace(f, known, &parsed, &why)
                                      : take_name(f, known, &parsed, &why);
        if (!ok) {
            *error = "line " + std::to_string(lineno) + ": " + why;
            return false;
        }
    }
    *out = parsed;
    return true;
}

std::string wsd_access_policy_path(const std::string &module_path)
{
    std::string base = g_str_has_suffix(module_path.c_str(), ".so")
                           ? module_path.substr(0, module_path.size() - 3)
                           : module_path;
    return base + ".policy";
}

bool wsd_access_policy_add(const std::string &source, const std::string &text, std::string *error)
{
    // The lock is taken exclusively before parsing and held through the merge. Otherwise two
    // policies could each pass the conflict check and then contradict each other in the table.
    std::unique_lock<std::shared_mutex> guard(policy_lock);
    wsd_access_policy added;
    if (!wsd_access_policy_parse(text, policy, &added, error)) {
        *error = "access policy " + source + ": " + *error;
        return false;
    }
    // insert keeps an entry that is already there. Nothing is lost by that, because the parse has
    // accepted only duplicates that say the same.
    policy.classes.insert(added.classes.begin(), added.classes.end());
    policy.prefixes.insert(added.prefixes.begin(), added.prefixes.end());
    return true;
}

bool wsd_access_policy_load(const std::string &path, std::string *error)
{
    std::string text;
    if (!wsd_read_file(path, &text, nullptr, error)) {
        *error = "access policy " + path + ": " + *error;
        return false;
    }
    return wsd_access_policy_add(path, text, error);
}

extern "C" int wssecurity_uh_allowed_access(struct soap *soap, const char *access_name)
{
    wsd_request_state *state = wsd_request(soap);
    if (!state || !access_name)
        return 0;
    state->operation_started = true;
    // Returns at once when the request is already authenticated, so several access checks in one
    // request share one outcome.
    wsd_authenticate(soap);
    const bool valid = !state->credentials_failed;
    bool named = false;
    wsd_access_class cls = WSD_ACCESS_UNRECOVERABLE;
    {
        // The lock covers the lookup alone. The class is copied out, so the decision and the
        // logging below run without it.
        std::shared_lock<std::shared_mutex> guard(policy_lock);
        auto it = policy.classes.find(access_name);
        if (it != policy.classes.end()) {
            named = true;
            cls = it->second;
        }
    }
    // This comes before the validity of the credentials is considered: a failed login does not
    // close an operation that is open to anyone.
    if (named && cls == WSD_ACCESS_PRE_AUTH)
        return 1;
    bool allowed = named && valid && wsd_access_allowed(state->level, cls);
    // After failed credentials a challenge is set only if an Authorization header was sent or the
    // state is marked stale. With valid credentials it is set only for an anonymous caller, so a
    // known user of too low a level is refused without being asked to log in again.
    if (!allowed && (!valid ? state->authorization.size() || state->stale : state->level == WSD_LEVEL_ANONYMOUS))
        state->challenge = true;
    if (!allowed && valid)
        LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "refused requests", state->peer.c_str(), "%s refused to %s from %s%s",
                    access_name, state->user.empty() ? "an anonymous caller" : state->user.c_str(),
                    state->peer.c_str(), named ? "" : ": no access policy names it");
    return allowed ? 1 : 0;
}

int wsd_access_class_of(const char *ns, const char *operation, std::string *access_name)
{
    if (!ns || !operation)
        return 0;
    std::shared_lock<std::shared_mutex> guard(policy_lock);
    auto prefix = policy.prefixes.find(ns);
    if (prefix == policy.prefixes.end())
        return 0;
    *access_name = prefix->second + ":" + operation;
    auto it = policy.classes.find(*access_name);
    if (it == policy.classes.end())
        return 0;
    // 1 means open to anyone and 2 means a login level is needed, while 0 above means no policy
    // names the operation. *access_name is already filled in when only the class is missing, but
    // untouched when the namespace is unknown.
    return it->second == WSD_ACCESS_PRE_AUTH ? 1 : 2;
}
