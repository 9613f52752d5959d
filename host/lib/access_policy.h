// The access policy: the access class of each operation a service offers,
// by its access name ("tan:GetRules"), read from the policy file beside the
// service's module (docs/access-policy.md), and the ONVIF default access
// policy over the classes. A name that no policy names is refused to
// everyone.
#ifndef HOST_ACCESS_POLICY_H
#define HOST_ACCESS_POLICY_H

#include "wsd_host.h"

#include <map>
#include <string>

enum wsd_access_class {
    WSD_ACCESS_PRE_AUTH,
    WSD_ACCESS_READ_SYSTEM,
    WSD_ACCESS_READ_SYSTEM_SENSITIVE,
    WSD_ACCESS_READ_SYSTEM_SECRET,
    WSD_ACCESS_WRITE_SYSTEM,
    WSD_ACCESS_UNRECOVERABLE,
    WSD_ACCESS_READ_MEDIA,
    WSD_ACCESS_ACTUATE,
};

// The ONVIF default access policy: whether a user level may use a class.
bool wsd_access_allowed(wsd_user_level level, wsd_access_class cls);

// A class by its name in a policy file ("READ_MEDIA"); false when unknown.
bool wsd_access_class_parse(const std::string &name, wsd_access_class *cls);

struct wsd_access_policy {
    std::map<std::string, wsd_access_class> classes; // access name -> class
    std::map<std::string, std::string> prefixes;     // request namespace -> prefix of its access names
};

// Reads the text of a policy file into *policy (its own entries only). A
// name or namespace that `known` already has otherwise is an error, as is
// a line that is not a comment, a `namespace PREFIX URI` line or a
// `PREFIX:NAME CLASS` line; *error then says which line and why, and
// *policy is left as it was.
bool wsd_access_policy_parse(const std::string &text, const wsd_access_policy &known, wsd_access_policy *policy,
                             std::string *error);

// The policy file of a module: its path with ".policy" in place of ".so".
std::string wsd_access_policy_path(const std::string &module_path);

// Adds a service's policy text (`source` names it in *error) to the policy
// requests are checked against; false when it cannot be read, and then
// nothing of it is added.
bool wsd_access_policy_add(const std::string &source, const std::string &text, std::string *error);

// Reads a policy file and adds it (as wsd_access_policy_add).
bool wsd_access_policy_load(const std::string &path, std::string *error);

#endif
