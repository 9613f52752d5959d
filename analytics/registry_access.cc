// Lookups in the provider registry and the rule cache, and the record
// helpers of the module's calls, shared by the library and the fuzz targets'
// stand-in of it (which owns tables of its own). Callers hold cache_mutex.
#include "analytics.h"
#include "record_helpers.h"
#include "rule_index.h"

#include <cstring>

extern "C" {

rule_provider *get_rule_provider(const char *rule_type)
{
    if (!provider_hash || !rule_type)
        return nullptr;
    auto *found = static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, rule_type));
    analytics_note_lookup(rule_type, found);
    return found;
}

int get_foreach_provider(GHFunc callback, gpointer user_data)
{
    if (!provider_hash || !callback)
        return 0;
    g_hash_table_foreach(provider_hash, callback, user_data);
    return static_cast<int>(g_hash_table_size(provider_hash));
}

int cache_contains_rule(const char *key)
{
    if (!rule_hash || !key)
        return 0;
    return g_hash_table_contains(rule_hash, key) ? 1 : 0;
}

int get_foreach_rule_of_token(gint32 token, GHFunc callback, gpointer user_data)
{
    if (!rule_hash)
        return 0;
    return rule_cache_foreach_of_token(token, callback, user_data);
}

void free_ruleconfig(ruleconfig *record)
{
    analytics_release_ruleconfig(record);
}

char *extract_string(const char *text, const char *start, const char *end)
{
    return analytics_text_between(text, start, end);
}

int rule_providers_same_application(const rule_provider *a, const rule_provider *b)
{
    if (!a || !b)
        return 0;
    if (a == b)
        return 1;
    return a->bus_name && b->bus_name && strcmp(a->bus_name, b->bus_name) == 0 &&
           g_strcmp0(a->object_path, b->object_path) == 0;
}

} // extern "C"
