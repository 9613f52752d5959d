// CreateRules: each rule goes as a rule document to the provider of its
// type; each rule its provider accepts enters the rule cache.
#include "cache_lock.h"
#include "rule_document.h"
#include "rule_key.h"
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kMediaConf[] = "/etc/ws/onvif/media/media.conf";
const char kAnalyticsGroup[] = "WS.ONVIF.Media.VideoAnalytics";

bool configuration_exists(const char *token)
{
    if (!token)
        return false;
    char *group = ws_conf_find_grp_by_token(ws_conf_get(kMediaConf), kAnalyticsGroup, token);
    if (!group)
        return false;
    g_free(group);
    return true;
}

ruleconfig *new_ruleconfig(const struct tt__Config *rule, int token, char *document)
{
    auto *record = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
    if (!record)
        return NULL;
    record->token = token;
    record->name = strdup(rule->Name);
    record->type = strdup(rule->Type);
    record->parameters = document;
    if (!record->name || !record->type) {
        free_ruleconfig(record);
        return NULL;
    }
    return record;
}

} // namespace

int __tan1__CreateRules(struct soap *soap, struct _tan__CreateRules *request, struct _tan__CreateRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:CreateRules"))
        return SOAP_FAULT;

    CacheLock lock;
    RuleContext ctx(rule_document_context_new());

    const char *token_text = request->ConfigurationToken;
    if (!configuration_exists(token_text))
        return rule_fault(soap, ANALYTICS_FAULT_NO_CONFIG);
    if (request->__sizeRule <= 0 || !request->Rule)
        return SOAP_OK;

    const int token = rule_token_value(token_text);
    for (int i = 0; i < request->__sizeRule; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        char *document = rule_document_build(ctx.get(), rule, "CreateRules");
        if (!document)
            continue;
        // A rule without a name or a type cannot be keyed nor sent.
        if (!rule->Name || !rule->Type) {
            g_free(document);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        }
        ruleconfig *record = new_ruleconfig(rule, token, document);
        if (!record) {
            g_free(document);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_STORED);
        }
        rule_provider *provider = get_rule_provider(record->type);
        if (!provider) {
            free_ruleconfig(record);
            return rule_fault(soap, ANALYTICS_FAULT_NO_PROVIDER);
        }
        char *key = rule_key(record->name, token_text);
        if (cache_contains_rule(key)) {
            g_free(key);
            free_ruleconfig(record);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_EXISTS);
        }
        // The parameters text is taken before the provider is asked: a rule
        // the cache could not hold is never created.
        char *parameters = rule_document_parameters(document);
        if (!parameters || !wsanalytics_dbus_create_rules(provider, token, document)) {
            g_free(parameters);
            g_free(key);
            free_ruleconfig(record);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        }
        g_free(document);
        record->parameters = parameters;
        if (!add_ruleconfig_to_cache(key, record)) {
            // Not cached: take it back from its provider, so that no rule is
            // held there that the service does not know.
            char *names[] = {rule->Name, NULL};
            wsanalytics_dbus_delete_rules(provider, token, names);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_STORED);
        }
    }
    return SOAP_OK;
}
