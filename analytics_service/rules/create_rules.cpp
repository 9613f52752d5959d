// CreateRules: each rule goes as a rule document to the provider of its
// type; each rule its provider accepts enters the rule cache.
#include "cache_lock.h"
#include "rule_document.h"
#include "rule_request.h"
#include "tan_service.h"

#include <cstring>

namespace {

// A record with the rule's name and type and no parameters yet; null when
// memory runs out.
ruleconfig_ptr new_ruleconfig(const struct tt__Config *rule, gint32 token)
{
    ruleconfig_ptr record(static_cast<ruleconfig *>(malloc(sizeof(ruleconfig))));
    if (!record)
        return nullptr;
    record->token = token;
    record->parameters = nullptr;
    record->name = strdup(rule->Name);
    record->type = strdup(rule->Type);
    if (!record->name || !record->type)
        return nullptr;
    return record;
}

} // namespace

int __tan1__CreateRules(struct soap *soap, struct _tan__CreateRules *request,
                        struct _tan__CreateRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:CreateRules"))
        return SOAP_FAULT;

    cache_lock lock;
    struct soap *ctx = rule_document_context_kept();

    const char *token_text = request->ConfigurationToken;
    if (!analytics_group_found(token_text))
        return rule_fault(soap, ANALYTICS_FAULT_NO_CONFIG);
    if (request->__sizeRule <= 0 || !request->Rule)
        return SOAP_OK;
    // Rules are keyed and sent by the token's value: a configuration whose
    // token is not a number cannot hold any.
    gint32 token;
    if (!rule_token_parse(token_text, &token))
        return rule_fault(soap,
                          "The configuration token is not a decimal number; the configuration cannot hold rules");

    for (int i = 0; i < request->__sizeRule; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        gchar_ptr document(rule_document_build(ctx, rule, "CreateRules"));
        if (!document)
            continue;
        // A rule without a name or a type cannot be keyed nor sent.
        if (!rule->Name || !rule->Type)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        ruleconfig_ptr record = new_ruleconfig(rule, token);
        if (!record)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_STORED);
        rule_provider *provider = get_rule_provider(record->type);
        if (!provider)
            return rule_fault(soap, ANALYTICS_FAULT_NO_PROVIDER);
        gchar_ptr key(rule_cache_key(record->name, token));
        if (cache_contains_rule(key.get()))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_EXISTS);
        // The parameters text is taken before the provider is asked: a rule
        // the cache could not hold is never created.
        gchar_ptr parameters(rule_document_parameters(document.get()));
        if (!parameters || !wsanalytics_dbus_create_rules(provider, token, document.get()))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        record->parameters = parameters.release();
        if (!add_ruleconfig_to_cache(key.release(), record.release())) {
            // Not cached: take it back from its provider, so that no rule is
            // held there that the service does not know.
            char *names[] = {rule->Name, NULL};
            wsanalytics_dbus_delete_rules(provider, token, names);
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_STORED);
        }
    }
    return SOAP_OK;
}
