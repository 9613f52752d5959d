/* Calls the analytics service module makes into the analytics library:
 * the rule provider registry, the rule cache and the D-Bus calls to the
 * rule provider applications. */
#ifndef PLATFORM_ANALYTICS_H
#define PLATFORM_ANALYTICS_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One rule type served by one rule provider application. The module reads
 * description, options, options_name and options_type; the fields between
 * them belong to the library. */
typedef struct rule_provider {
    char *description;  /* a whole tt:RuleDescription element, with its Name */
    char *options;      /* options XML text, or NULL when the type has none */
    char *rule_type;    /* the key of this record in provider_hash */
    char *bus_name;     /* unique bus name of the provider application */
    char *object_path;  /* object path of the provider application */
    char *app_name;     /* human-readable provider name, for logs */
    char *options_name; /* Name attribute of the type's ConfigOptions */
    char *options_type; /* Type attribute of the type's ConfigOptions */
} rule_provider;

/* A rule held in the rule cache. Allocated with malloc, name and type with
 * strdup, parameters with GLib. */
typedef struct ruleconfig {
    gint32 token; /* base-10 value of the configuration token */
    char *name;
    char *type;
    char *parameters; /* the rule's parameters as XML text (GLib memory) */
} ruleconfig;

/* rule type -> rule_provider. Read under cache_mutex. */
extern GHashTable *provider_hash;
/* rule key -> ruleconfig; owns keys and records. NULL until the library has
 * started. Read and written under cache_mutex. */
extern GHashTable *rule_hash;
/* Defined by the program's analytics module (GMutex cache_mutex;), not by
 * the library, which binds to that definition when it is loaded and locks
 * it for each change it makes; every use of the two tables holds it. A
 * program that links the library without the analytics module defines it. */
extern GMutex cache_mutex;

/* Starts the library's D-Bus client once for the process. Non-zero when the
 * client runs, whether this call or an earlier one started it. */
int analytics_init_dbus(void);

rule_provider *get_rule_provider(const char *rule_type);
int get_foreach_provider(GHFunc callback, gpointer user_data);
int cache_contains_rule(const char *key);
/* Takes ownership of key and record whatever the result. */
int add_ruleconfig_to_cache(char *key, ruleconfig *record);
void free_ruleconfig(ruleconfig *record);
char *extract_string(const char *text, const char *start, const char *end);

/* Calls callback(rule key, ruleconfig, user_data) once for each cached rule
 * whose token value is `token`, in no set order, without looking at the
 * rules of other configurations. The callback must not change the cache.
 * Returns how many rules it visited. */
int get_foreach_rule_of_token(gint32 token, GHFunc callback, gpointer user_data);
/* Copies of the cached rules whose token value is `token` (what GetRules
 * lists for it), in no set order, as ruleconfig records the array frees
 * (g_ptr_array_unref); empty before the library has started. Takes
 * cache_mutex itself: call it without holding it. For the other service
 * modules (media), which read the rules without asking the providers. */
GPtrArray *analytics_rules_of_token(gint32 token);

/* Non-zero when both records are rule types served by one provider
 * application (a rule may change between them). */
int rule_providers_same_application(const rule_provider *a, const rule_provider *b);

int wsanalytics_dbus_create_rules(rule_provider *provider, int token, const char *document);
int wsanalytics_dbus_modify_rules(rule_provider *provider, int token, const char *document);
/* Non-zero when the provider deleted the rules (or held none of them); zero
 * when it refused or could not be asked, and then still holds them. */
int wsanalytics_dbus_delete_rules(rule_provider *provider, int token, char **names);

/* One object a rule provider sees, in normalized coordinates (x, y in
 * [-1, 1], y up). */
typedef struct analytics_object {
    double x;
    double y;
} analytics_object;
/* The objects the rule providers see now in configuration `token` (their
 * ListObjects answers; a provider that does not offer it sees none), at
 * most `max`, each provider given at most timeout_ms to answer: an array of
 * analytics_object (g_array_unref). Takes cache_mutex itself, briefly, and
 * makes the calls without it: call it without holding it. For the media
 * module's snapshot. */
GArray *analytics_objects_of_token(gint32 token, guint max, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
