// What the rule operations share.
#include "rule_request.h"

bool analytics_group_found(const char *token)
{
    if (!token)
        return false;
    // The name only proves that a group matched; gchar_ptr releases it on return.
    gchar_ptr group(ws_conf_find_grp_by_token(ws_conf_get(MEDIA_CONF_FILE), VIDEO_ANALYTICS_GROUP, token));
    return group != nullptr;
}

bool analytics_configuration_exists(const char *token)
{
    return ws_conf_exists_token(ws_conf_get(MEDIA_CONF_FILE), VIDEO_ANALYTICS_GROUP, token) != 0;
}

// The record still belongs to the cache: callers must not free it, and hold cache_lock while they
// use it.
ruleconfig *cached_rule(const char *name, const char *token_text)
{
    gint32 token;
    if (!rule_hash || !name || !rule_token_parse(token_text, &token))
        return nullptr;
    // Built from the parsed number, as CreateRules builds the key it stores under.
    gchar_ptr key(rule_cache_key(name, token));
    return static_cast<ruleconfig *>(g_hash_table_lookup(rule_hash, key.get()));
}

// Returning SOAP_FAULT lets a handler raise the fault and leave in one statement.
int rule_fault(struct soap *soap, int analytics_code)
{
    soap_fault_analytics_service(soap, analytics_code, NULL);
    return SOAP_FAULT;
}

int rule_fault(struct soap *soap, const char *reason)
{
    soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, reason);
    return SOAP_FAULT;
}
