// GetRules: the rules of one video analytics configuration, from the rule
// cache alone.
#include "cache_lock.h"
#include "token_filter.h"
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

#include <cstdlib>

extern "C" void get_rules_with_token(gpointer key, gpointer value, gpointer user_data)
{
    auto *filter = static_cast<struct token_filter *>(user_data);
    auto *record = static_cast<const ruleconfig *>(value);
    // A request without a token names no configuration.
    if (!filter->token_text || record->token != (gint32)strtol(filter->token_text, NULL, 10))
        return;
    filter->count++;
    filter->keys = g_list_append(filter->keys, g_strdup(static_cast<const char *>(key)));
}

int __tan1__GetRules(struct soap *soap, struct _tan__GetRules *request, struct _tan__GetRulesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetRules"))
        return SOAP_FAULT;
    if (!rule_hash)
        return SOAP_OK;

    struct token_filter filter = {request->ConfigurationToken, 0, NULL};
    CacheLock lock;
    g_hash_table_foreach(rule_hash, get_rules_with_token, &filter);
    if (filter.count != 0) {
        response->Rule = static_cast<struct tt__Config *>(
            xsoap_malloc0(soap, sizeof(struct tt__Config) * (size_t)filter.count));
        if (!response->Rule) {
            g_list_free_full(filter.keys, g_free);
            return soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, "Out of memory"), SOAP_FAULT;
        }
    }
    int filled = 0;
    for (GList *k = filter.keys; k; k = k->next) {
        const char *key = static_cast<const char *>(k->data);
        auto *record = static_cast<const ruleconfig *>(g_hash_table_lookup(rule_hash, key));
        if (!record) {
            g_log(NULL, G_LOG_LEVEL_WARNING, "key %s not found in hash!\n", key);
            continue;
        }
        // Copies in request memory: the response is written after the lock is
        // released, when the cache may have changed or dropped the rule.
        struct tt__Config *out = &response->Rule[filled++];
        out->Parameters = xsoap_strdup(soap, record->parameters);
        out->Name = xsoap_strdup(soap, record->name);
        out->Type = xsoap_strdup(soap, record->type);
    }
    response->__sizeRule = filled;
    g_list_free_full(filter.keys, g_free);
    return SOAP_OK;
}
