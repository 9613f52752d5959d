// The rule cache and its index by configuration token (rule_index.h): the
// index table, token -> (record -> key), made on first use; every call runs
// under cache_mutex.
#include "rule_index.h"
#include "record_helpers.h"

namespace {

/* token value -> (record -> its key in the cache). The inner tables own
 * nothing: records and keys belong to the cache. */
GHashTable *by_token = nullptr;

GHashTable *index_table()
{
    if (!by_token)
        by_token = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                         reinterpret_cast<GDestroyNotify>(g_hash_table_unref));
    return by_token;
}

gpointer token_key(gint32 token)
{
    // Token 0 becomes a null pointer, which direct hashing still accepts as a key.
    return GINT_TO_POINTER(token);
}

} // namespace

GHashTable *rule_cache_new(void)
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, rule_cache_release);
}

void rule_cache_put(GHashTable *table, char *key, ruleconfig *record)
{
    /* An entry of the same key leaves the index through its destroy
     * notification before the new record is indexed. */
    g_hash_table_replace(table, key, record);
    GHashTable *rules = static_cast<GHashTable *>(g_hash_table_lookup(index_table(), token_key(record->token)));
    if (!rules) {
        rules = g_hash_table_new(g_direct_hash, g_direct_equal);
        // by_token is not null here, because index_table() created it for the lookup above.
        g_hash_table_insert(by_token, token_key(record->token), rules);
    }
    g_hash_table_insert(rules, record, key);
}

void rule_cache_unindex(const ruleconfig *record)
{
    if (!record || !by_token)
        return;
    // The token selects the inner table, so it must not change while the record is cached.
    auto *rules = static_cast<GHashTable *>(g_hash_table_lookup(by_token, token_key(record->token)));
    if (!rules || !g_hash_table_remove(rules, record))
        return;
    // Dropping the last record's inner table also unreferences it, so unused tokens leave nothing
    // behind.
    if (g_hash_table_size(rules) == 0)
        g_hash_table_remove(by_token, token_key(record->token));
}

void rule_cache_release(gpointer record)
{
    auto *r = static_cast<ruleconfig *>(record);
    rule_cache_unindex(r);
    analytics_release_ruleconfig(r);
}

int rule_cache_foreach_of_token(gint32 token, GHFunc callback, gpointer user_data)
{
    if (!by_token || !callback)
        return 0;
    auto *rules = static_cast<GHashTable *>(g_hash_table_lookup(by_token, token_key(token)));
    if (!rules)
        return 0;
    GHashTableIter it;
    gpointer record, key;
    int n = 0;
    g_hash_table_iter_init(&it, rules);
    while (g_hash_table_iter_next(&it, &record, &key)) {
        // The index maps record to key, so the two are swapped to give callbacks the order a walk
        // over the cache itself gives.
        callback(key, record, user_data);
        n++;
    }
    return n;
}

void rule_cache_index_clear(void)
{
    if (by_token)
        g_hash_table_destroy(by_token);
    by_token = nullptr;
}
