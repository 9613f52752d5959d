// GetSupportedRules: one rule description per registered rule provider.
#include "cache_lock.h"
#include "rule_request.h"
#include "tan_service.h"
#include "token_filter.h"

// Provider walk callback: collects a copy of each provider's description.
static void collect_rule_description(gpointer key, gpointer value, gpointer user_data)
{
    auto *filter = static_cast<struct token_filter *>(user_data);
    auto *provider = static_cast<const rule_provider *>(value);
    // The list owns this copy, not the provider's text, so it can be freed with the list.
    token_filter_append(filter, g_strdup(provider->description));
}

int __tan1__GetSupportedRules(struct soap *soap, struct _tan__GetSupportedRules *request,
                              struct _tan__GetSupportedRulesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetSupportedRules"))
        return SOAP_FAULT;
    // Checked before the lock is taken, so an unknown configuration never waits for the cache.
    if (!analytics_configuration_exists(request->ConfigurationToken))
        return rule_fault(soap, ANALYTICS_FAULT_NO_CONFIG);

    cache_lock lock;
    // The callback does not compare the token, so each existing configuration gets the same
    // descriptions. Members not listed here start at zero.
    struct token_filter filter = {request->ConfigurationToken, 0, NULL};
    get_foreach_provider(collect_rule_description, &filter);
    // Takes over the list at once, so that every return below frees it.
    gtext_list descriptions(filter.keys);
    // With no descriptions the call succeeds and SupportedRules is not set.
    if (filter.count == 0 || !descriptions)
        return SOAP_OK;

    auto *rules =
        static_cast<struct tt__SupportedRules *>(xsoap_malloc0(soap, sizeof(struct tt__SupportedRules)));
    auto *entries = static_cast<char **>(xsoap_malloc0(soap, sizeof(char *) * (size_t)filter.count));
    // Out of request memory: the host reports the error the context recorded.
    if (!rules || !entries)
        return SOAP_FAULT;
    int i = 0;
    for (GList *k = descriptions.get(); k && i < filter.count; k = k->next) {
        // Copied again into request memory, because the list's texts are freed on return, before
        // the response is written.
        entries[i] = xsoap_strdup(soap, static_cast<const char *>(k->data));
        // The entry just written is tested before i moves on; a failed copy ends the request.
        if (!entries[i++])
            return SOAP_FAULT;
    }
    rules->__sizeRuleDescription = filter.count;
    rules->__RuleDescription = entries;
    // Attached last: a failure above leaves no half-filled list in the response.
    response->SupportedRules = rules;
    return SOAP_OK;
}
