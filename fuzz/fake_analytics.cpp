// A stand-in for the analytics library inside the fuzz targets: one provider
// that serves a few standard rule types and accepts every change, and the
// rule cache as plain GLib tables. No bus, no threads.
#include "analytics.h"
#include "record_helpers.h"
#include "rule_index.h"
#include "rule_provider_dbus.h"

#include <cstdlib>
#include <cstring>

GHashTable *provider_hash;
GHashTable *rule_hash;

namespace {

const char *const served_types[] = {"tt:LineDetector", "tt:FieldDetector", "tt:CellMotionDetector",
                                    "tt:MotionRegionDetector", "tt:TamperDetector"};

rule_provider *new_provider(const char *type)
{
    auto *p = static_cast<rule_provider *>(g_malloc0(sizeof(rule_provider)));
    const char *local = strchr(type, ':') + 1;
    p->description = g_strdup_printf(
        "<tt:RuleDescription Name=\"%s\"><tt:Parameters><tt:SimpleItemDescription Name=\"Direction\""
        " Type=\"xs:int\"/></tt:Parameters><tt:Messages IsProperty=\"true\"><tt:Source/>"
        "<tt:ParentTopic>tns1:RuleEngine/%s</tt:ParentTopic></tt:Messages></tt:RuleDescription>",
        type, local);
    p->options = g_strdup("<tt:IntRange><tt:Min>0</tt:Min><tt:Max>359</tt:Max></tt:IntRange>");
    p->rule_type = g_strdup(type);
    p->bus_name = g_strdup(":1.1");
    p->object_path = g_strdup(PROVIDER_OBJECT_PATH);
    p->app_name = g_strdup("fuzz");
    p->options_name = g_strdup("Direction");
    p->options_type = g_strdup("tt:IntRange");
    return p;
}

} // namespace

// No provider ever leaves: nothing to note.
void analytics_note_lookup(const char *, const rule_provider *) {}

extern "C" {

int analytics_init_dbus(void)
{
    if (provider_hash)
        return 0;
    provider_hash = g_hash_table_new(g_str_hash, g_str_equal);
    rule_hash = rule_cache_new();
    for (const char *t : served_types) {
        rule_provider *p = new_provider(t);
        g_hash_table_insert(provider_hash, p->rule_type, p);
    }
    return 0;
}

int add_ruleconfig_to_cache(char *key, ruleconfig *record)
{
    if (!rule_hash || !key || !record || g_hash_table_contains(rule_hash, key)) {
        g_free(key);
        free_ruleconfig(record);
        return 0;
    }
    // Bounded, so a long run does not grow without end.
    if (g_hash_table_size(rule_hash) > 256)
        g_hash_table_remove_all(rule_hash);
    rule_cache_put(rule_hash, key, record);
    return 1;
}

// The documents must be complete, readable text: touch every byte so the
// sanitizers see a missing terminator.
static int accept_document(rule_provider *provider, const char *document)
{
    return provider && document && strlen(document) < (1u << 30) ? 1 : 0;
}

int wsanalytics_dbus_create_rules(rule_provider *provider, int, const char *document)
{
    return accept_document(provider, document);
}

int wsanalytics_dbus_modify_rules(rule_provider *provider, int, const char *document)
{
    return accept_document(provider, document);
}

int wsanalytics_dbus_delete_rules(rule_provider *, int, char **names)
{
    for (char **n = names; n && *n; n++)
        (void)strlen(*n);
    return 1;
}

} // extern "C"
