// GetSupportedRules: one rule description per registered rule provider.
#include "cache_lock.h"
#include "tan_service.h"
#include "token_filter.h"

#include "analytics.h"
#include "wsd.h"

// Provider walk callback: collects a copy of each provider's description.
static void collect_rule_description(gpointer key, gpointer value, gpointer user_data)
{
    auto *filter = static_cast<struct token_filter *>(user_data);
    auto *provider = static_cast<const rule_provider *>(value);
    filter->count++;
    // The shared filter struct serves as a plain collector here: keys receives description texts
    // instead of cache keys, and token_text is not compared, so each provider counts whatever the
    // token.
    filter->keys = g_list_append(filter->keys, g_strdup(provider->description));
}

int __tan1__GetSupportedRules(struct soap *soap, struct _tan__GetSupportedRules *request,
                              struct _tan__GetSupportedRulesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetSupportedRules"))
        return SOAP_FAULT;

    ws_conf *conf = ws_conf_get("/etc/ws/onvif/media/media.conf");
    if (!ws_conf_exists_token(conf, "WS.ONVIF.Media.VideoAnalytics", request->ConfigurationToken)) {
        soap_fault_analytics_service(soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
        return SOAP_FAULT;
    }

    // Taken after the access and configuration checks, and held until the copied descriptions are
    // in the response.
    CacheLock lock;
    struct token_filter filter = {request->ConfigurationToken, 0, NULL};
    get_foreach_provider(collect_rule_description, &filter);
    // With no provider registered the request still succeeds, and the response is left without a
    // SupportedRules element.
    if (filter.count == 0 || !filter.keys) {
        g_list_free_full(filter.keys, g_free);
        return SOAP_OK;
    }

    // The response needs request memory, because the collected copies are freed before this
    // function returns.
    auto *rules = static_cast<struct tt__SupportedRules *>(xsoap_malloc0(soap, sizeof(struct tt__SupportedRules)));
    auto *descriptions = static_cast<char **>(xsoap_malloc0(soap, sizeof(char *) * (size_t)filter.count));
    if (!rules || !descriptions) {
        // Out of request memory: the host reports the error the context
        // recorded.
        g_list_free_full(filter.keys, g_free);
        return SOAP_FAULT;
    }
    // The callback adds one list entry per count, so the array has exactly one slot for each
    // collected description.
    rules->__sizeRuleDescription = filter.count;
    rules->__RuleDescription = descriptions;
    int i = 0;
    for (GList *k = filter.keys; k && i < filter.count; k = k->next)
        descriptions[i++] = xsoap_strdup(soap, static_cast<const char *>(k->data));
    // Attached last, so a failed allocation above leaves the response untouched.
    response->SupportedRules = rules;
    g_list_free_full(filter.keys, g_free);
    return SOAP_OK;
}
