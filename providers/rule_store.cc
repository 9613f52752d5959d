#include "rule_store.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace {

constexpr char kHeader[] = "SampleProvider";
constexpr int kVersion = 1;

struct KeyFileDeleter {
    void operator()(GKeyFile *k) const { g_key_file_unref(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct ErrorPtr {
    GError *e = nullptr;
    ~ErrorPtr() { g_clear_error(&e); }
};

std::string read_text(GKeyFile *kf, const char *group, const char *key, bool *ok)
{
    ErrorPtr err;
    GCharPtr v(g_key_file_get_string(kf, group, key, &err.e));
    if (!v) {
        *ok = false;
        return {};
    }
    return v.get();
}

} // namespace

std::string load_rules(const std::string &path, std::vector<RuleRecord> *rules, bool *missing)
{
    rules->clear();
    *missing = false;
    KeyFilePtr kf(g_key_file_new());
    ErrorPtr err;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err.e)) {
        if (g_error_matches(err.e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            *missing = true;
            return {};
        }
        return err.e->message;
    }
    ErrorPtr verr;
    gint version = g_key_file_get_integer(kf.get(), kHeader, "Version", &verr.e);
    if (verr.e || version != kVersion)
        return std::string("no [") + kHeader + "] group with Version=" + std::to_string(kVersion);

    gsize n = 0;
    gchar **groups = g_key_file_get_groups(kf.get(), &n);
    std::string problem;
    std::set<std::pair<int, std::string>> seen;
    for (gsize i = 0; i < n && problem.empty(); i++) {
        const char *g = groups[i];
        if (strcmp(g, kHeader) == 0)
            continue;
        if (!g_str_has_prefix(g, "Rule ")) {
            problem = std::string("unexpected group [") + g + "]";
            break;
        }
        gsize nkeys = 0;
        gchar **keys = g_key_file_get_keys(kf.get(), g, &nkeys, nullptr);
        for (gsize k = 0; k < nkeys && problem.empty(); k++) {
            const char *key = keys[k];
            if (strcmp(key, "Token") && strcmp(key, "Name") && strcmp(key, "Type") &&
                strcmp(key, "Parameters"))
                problem = std::string("unexpected key ") + key + " in [" + g + "]";
        }
        g_strfreev(keys);
        if (!problem.empty())
            break;

        RuleRecord r;
        bool ok = true;
        std::string token = read_text(kf.get(), g, "Token", &ok);
        gint64 value = 0;
        ErrorPtr terr;
        if (!ok || !g_ascii_string_to_signed(token.c_str(), 10, G_MININT32, G_MAXINT32, &value,
                                             &terr.e)) {
            problem = std::string("bad or missing Token in [") + g + "]";
            break;
        }
        r.token = static_cast<int>(value);
        r.name = read_text(kf.get(), g, "Name", &ok);
        r.type = read_text(kf.get(), g, "Type", &ok);
        r.parameters = read_text(kf.get(), g, "Parameters", &ok);
        if (!ok || r.name.empty() || r.type.empty()) {
            problem = std::string("missing Name, Type or Parameters in [") + g + "]";
            break;
        }
        if (!seen.insert({r.token, r.name}).second) {
            problem = "rule " + r.name + " of token " + std::to_string(r.token) +
                      " listed twice";
            break;
        }
        rules->push_back(std::move(r));
    }
    g_strfreev(groups);
    if (!problem.empty())
        rules->clear();
    return problem;
}

std::string save_rules(const std::string &path, const std::vector<RuleRecord> &rules)
{
    KeyFilePtr kf(g_key_file_new());
    g_key_file_set_integer(kf.get(), kHeader, "Version", kVersion);
    for (size_t i = 0; i < rules.size(); i++) {
        std::string g = "Rule " + std::to_string(i);
        g_key_file_set_string(kf.get(), g.c_str(), "Token", std::to_string(rules[i].token).c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Name", rules[i].name.c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Type", rules[i].type.c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Parameters", rules[i].parameters.c_str());
    }
    gsize len = 0;
    GCharPtr data(g_key_file_to_data(kf.get(), &len, nullptr));
    ErrorPtr err;
    if (!g_file_set_contents_full(path.c_str(), data.get(), static_cast<gssize>(len),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT |
                                      G_FILE_SET_CONTENTS_DURABLE),
                                  0600, &err.e))
        return err.e->message;
    return {};
}
