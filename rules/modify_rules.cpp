// ModifyRules: every rule must be cached; then each goes as a rule document
// to the provider of its type, and the cache takes its new parameters.
#include "cache_lock.h"
#include "rule_document.h"
#include "rule_key.h"
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

namespace {

ruleconfig *cached_rule(const char *name, const char *token_text)
{
    if (!rule_hash)
        return nullptr;
    GCharPtr key(rule_key(name, token_text));
    return static_cast<ruleconfig *>(g_hash_table_lookup(rule_hash, key.get()));
}

} // namespace

int __tan1__ModifyRules(struct soap *soap, struct _tan__ModifyRules *request, struct _tan__ModifyRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:ModifyRules"))
        return SOAP_FAULT;

    CacheLock lock;
    const char *token_text = request->ConfigurationToken;
    const int n = request->Rule ? request->__sizeRule : 0;

    // Nothing is sent unless every rule of the request is cached.
    for (int i = 0; i < n; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        if (!rule->Name || !rule->Type)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        if (!token_text || !cached_rule(rule->Name, token_text))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
    }

    RuleContext ctx(rule_document_context_new());
    if (n <= 0)
        return SOAP_OK;

    const int token = rule_token_value(token_text);
    for (int i = 0; i < n; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        // No provider is ever handed a rule without a document.
        GCharPtr document(rule_document_build(ctx.get(), rule, "ModifyRules"));
        if (!document)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        rule_provider *provider = get_rule_provider(rule->Type);
        if (!provider)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        // The parameters text is taken before the provider is asked, so that
        // a change the cache could not take is never made.
        GCharPtr parameters(rule_document_parameters(document.get()));
        if (!parameters || !wsanalytics_dbus_modify_rules(provider, token, document.get()))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        ruleconfig *record = cached_rule(rule->Name, token_text);
        if (!record)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        g_free(record->parameters);
        record->parameters = parameters.release();
    }
    return SOAP_OK;
}
