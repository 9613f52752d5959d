/* The provider registry (provider_hash) and the rule cache (rule_hash), which
 * the module's threads and the library thread share under cache_mutex.
 *
 * The module's threads read and change them with cache_mutex held (the
 * calls below marked extern "C", and registry_access.cc). The library
 * thread changes them through the registry_ calls, each of which takes
 * cache_mutex for the change and holds no other lock. */
#include "library.h"

#include "cache_lock.h"
#include "record_helpers.h"
#include "rule_index.h"
#include "rule_key.h"
#include "record_helpers.h"
#include "rule_provider_dbus.h"
#include "wsd.h"
#include "xml_check.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

GHashTable *provider_hash = nullptr;
GHashTable *rule_hash = nullptr;

namespace {

/* Bumped by every rule call; read under cache_mutex by the resync so that a
 * rule list that may predate a change is not applied. */
std::atomic<unsigned> change_count{0};

/* Every provider record ever made, by rule type, and the texts that a record
 * no longer uses. Neither is freed before registry_destroy: the module may
 * hold a record. Never destroyed themselves: the library thread may still be
 * registering types while the process exits. */
std::map<std::string, rule_provider *> &all_records = *new std::map<std::string, rule_provider *>;
std::vector<char *> &retired_texts = *new std::vector<char *>;

/* Replaces *field by a copy of value unless it already holds that text; the
 * old text is kept, a module thread may still read it. */
void set_text(char **field, const char *value)
{
    if (*field && value && strcmp(*field, value) == 0)
        return;
    if (*field)
        retired_texts.push_back(*field);
    *field = value ? g_strdup(value) : nullptr;
}

bool served(const std::vector<std::string> &types, const char *type)
{
    for (const std::string &t : types)
        if (t == type)
            return true;
    return false;
}

} // namespace

void registry_create(void)
{
    cache_lock lock;
    provider_hash = g_hash_table_new(g_str_hash, g_str_equal);
    rule_hash = rule_cache_new();
}

void registry_destroy(void)
{
    cache_lock lock;
    g_hash_table_destroy(provider_hash);
    provider_hash = nullptr;
    g_hash_table_destroy(rule_hash);
    rule_hash = nullptr;
    rule_cache_index_clear();
    for (auto &entry : all_records) {
        rule_provider *r = entry.second;
        g_free(r->description);
        g_free(r->options);
        g_free(r->rule_type);
        g_free(r->bus_name);
        g_free(r->object_path);
        g_free(r->app_name);
        g_free(r->options_name);
        g_free(r->options_type);
        g_free(r);
    }
    all_records.clear();
    for (char *t : retired_texts)
        g_free(t);
    retired_texts.clear();
}

void registry_note_change(void)
{
    change_count++;
}

unsigned registry_change_count(void)
{
    cache_lock lock;
    return change_count.load();
}

void registry_register_types(const std::string &name, const std::string &owner, GVariant *list,
                             std::vector<std::string> *types)
{
    GVariantIter iter;
    const char *type, *desc, *options, *opt_name, *opt_type;
    cache_lock lock;

    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "(&s&s&s&s&s)", &type, &desc, &options, &opt_name, &opt_type)) {
        if (!*type || !*desc) {
            g_warning("rule provider %s: rule type without name or description ignored", name.c_str());
            continue;
        }
        auto *cur = static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, type));
        if (cur && cur->bus_name && owner != cur->bus_name) {
            g_warning("rule provider %s: rule type %s is already served by %s, ignored", name.c_str(), type,
                      cur->app_name);
            continue;
        }
        if (served(*types, type))
            continue;
        /* What is published is written into answers as literal XML. */
        std::string bad = analytics_xml_problem(desc);
        if (!bad.empty()) {
            g_warning("rule provider %s: rule type %s left out, its description is %s", name.c_str(), type,
                      bad.c_str());
            continue;
        }
        if (*options) {
            bad = analytics_xml_problem(options);
            if (!bad.empty()) {
                g_warning("rule provider %s: options of rule type %s left out, they are %s", name.c_str(), type,
                          bad.c_str());
                options = "";
            }
        }
        rule_provider *&rec = all_records[type];
        if (!rec) {
            rec = g_new0(rule_provider, 1);
            rec->rule_type = g_strdup(type);
        }
        set_text(&rec->description, desc);
        set_text(&rec->options, *options ? options : nullptr);
        set_text(&rec->bus_name, owner.c_str());
        set_text(&rec->object_path, PROVIDER_OBJECT_PATH);
        set_text(&rec->app_name, name.c_str());
        set_text(&rec->options_name, opt_name);
        set_text(&rec->options_type, opt_type);
        g_hash_table_replace(provider_hash, rec->rule_type, rec);
        types->push_back(type);
    }
    g_message("rule provider %s (%s) serves %zu rule type(s)", name.c_str(), owner.c_str(), types->size());
}

void registry_unregister_types(const std::string &name, const std::string &owner, std::vector<std::string> *types)
{
    cache_lock lock;
    for (const std::string &type : *types) {
        auto *rec = static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, type.c_str()));
        if (rec && rec->bus_name && owner == rec->bus_name)
            g_hash_table_remove(provider_hash, type.c_str());
    }
    if (!types->empty())
        g_message("rule provider %s (%s) left, %zu rule type(s) withdrawn", name.c_str(), owner.c_str(),
                  types->size());
    types->clear();
}

bool registry_apply_rule_list(const std::string &name, const std::vector<std::string> &types, GVariant *list,
                              unsigned changes)
{
    cache_lock lock;
    if (change_count.load() != changes)
        return false;

    GVariantIter iter;
    gint32 token;
    const char *rname, *type, *params;
    std::set<std::string> listed;
    size_t added = 0, dropped = 0;

    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "(i&s&s&s)", &token, &rname, &type, &params)) {
        if (!*rname || !served(types, type))
            continue;
        auto *rec = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
        if (!rec)
            continue;
        rec->token = token;
        rec->name = strdup(rname);
        rec->type = strdup(type);
        rec->parameters = g_strdup(params);
        if (!rec->name || !rec->type) {
            free_ruleconfig(rec);
            continue;
        }
        char *key = rule_cache_key(rname, token);
        listed.insert(key);
        rule_cache_put(rule_hash, key, rec);
        added++;
    }

    GHashTableIter hi;
    gpointer k, v;
    g_hash_table_iter_init(&hi, rule_hash);
    while (g_hash_table_iter_next(&hi, &k, &v)) {
        auto *rec = static_cast<ruleconfig *>(v);
        if (rec->type && served(types, rec->type) && !listed.count(static_cast<char *>(k))) {
            g_hash_table_iter_remove(&hi);
            dropped++;
        }
    }
    g_message("rule provider %s holds %zu rule(s); %zu cached rule(s) dropped", name.c_str(), added, dropped);
    return true;
}

/* ---- calls of the module (cache_mutex held) -------------------------------- */

void analytics_note_lookup(const char *rule_type, const rule_provider *found)
{
    // A type once served whose provider is gone: the device's failure (the
    // provider stopped, or is starting again), not the client's mistake.
    auto it = found ? all_records.end() : all_records.find(rule_type);
    if (it == all_records.end() || !it->second->app_name) {
        wsd_note_failure(WSD_FAILURE_NONE, nullptr);
        return;
    }
    std::string reason = std::string("The rule provider ") + it->second->app_name + " serving " + rule_type +
                         " is not running";
    wsd_note_failure(WSD_FAILURE_NOT_RUNNING, reason.c_str());
}

extern "C" {

int add_ruleconfig_to_cache(char *key, ruleconfig *record)
{
    if (!rule_hash || !key || !record || g_hash_table_contains(rule_hash, key)) {
        g_free(key);
        free_ruleconfig(record);
        return 0;
    }
    rule_cache_put(rule_hash, key, record);
    return 1;
}

} // extern "C"

namespace {

void copy_rule(gpointer, gpointer value, gpointer user_data)
{
    const auto *r = static_cast<const ruleconfig *>(value);
    auto *copy = static_cast<ruleconfig *>(calloc(1, sizeof(ruleconfig)));
    if (!copy)
        return;
    copy->token = r->token;
    copy->name = r->name ? strdup(r->name) : nullptr;
    copy->type = r->type ? strdup(r->type) : nullptr;
    copy->parameters = g_strdup(r->parameters);
    g_ptr_array_add(static_cast<GPtrArray *>(user_data), copy);
}

} // namespace

extern "C" GPtrArray *analytics_rules_of_token(gint32 token)
{
    GPtrArray *out =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(analytics_release_ruleconfig));
    cache_lock lock;
    if (rule_hash)
        get_foreach_rule_of_token(token, copy_rule, out);
    return out;
}
