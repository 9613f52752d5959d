/* The rule cache (rule_hash) with its index by configuration token, shared by
 * the library and its stand-ins in tests and fuzz targets.
 *
 * The index lists, for each token value, the cached records of that token
 * and their keys, so that the rules of one configuration are found without
 * a walk over the whole cache. It follows rule_hash: every entry goes in
 * through rule_cache_put, and the table's value destroy notification
 * (rule_cache_release) takes the record out of the index, so every removal
 * keeps it true, the module's own (g_hash_table_remove) included. Everything
 * here runs under cache_mutex. */
#ifndef ANALYTICS_RULE_INDEX_H
#define ANALYTICS_RULE_INDEX_H

#include "analytics.h"

/* A new, empty rule cache table: owns its keys (g_free) and records
 * (rule_cache_release). */
GHashTable *rule_cache_new(void);

/* Enters the record under the key (replacing an entry of that key) and
 * indexes it. The table takes both. */
void rule_cache_put(GHashTable *table, char *key, ruleconfig *record);

/* The value destroy notification of the table: takes the record out of the
 * index, then releases it. */
void rule_cache_release(gpointer record);

/* Takes a record out of the index without releasing it (for tables that
 * release their records themselves). Unknown records are ignored. */
void rule_cache_unindex(const ruleconfig *record);

/* Calls callback(key, record, user_data) for each indexed record of that
 * token, in no set order; the callback must not change the cache. Returns
 * how many it visited. */
int rule_cache_foreach_of_token(gint32 token, GHFunc callback, gpointer user_data);

/* Forgets the whole index (the table it followed is gone). */
void rule_cache_index_clear(void);

#endif
