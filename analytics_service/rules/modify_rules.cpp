// ModifyRules: every rule must be cached; then each goes as a rule document
// to the provider of its type, and the cache takes its new parameters (and
// its new type, when the rule's provider serves that too).
#include "cache_lock.h"
#include "rule_document.h"
#include "rule_request.h"
#include "tan_service.h"

#include <cstring>

namespace {

// A change of type that would move the rule to another provider: the rule
// would then be held by two.
bool moves_to_another_provider(const ruleconfig *cached, const char *type)
{
    if (g_strcmp0(cached->type, type) == 0)
        return false;
    rule_provider *to = get_rule_provider(type);
    if (!to)
        return false; // no provider at all: refused when the rule is sent
    return !rule_providers_same_application(get_rule_provider(cached->type), to);
}

} // namespace

int __tan1__ModifyRules(struct soap *soap, struct _tan__ModifyRules *request,
                        struct _tan__ModifyRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:ModifyRules"))
        return SOAP_FAULT;

    cache_lock lock;
    const char *token_text = request->ConfigurationToken;
    const int n = request->Rule ? request->__sizeRule : 0;

    // Nothing is sent unless every rule of the request is cached and stays
    // with its provider.
    for (int i = 0; i < n; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        if (!rule->Name || !rule->Type)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        const ruleconfig *cached = cached_rule(rule->Name, token_text);
        if (!cached)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        if (moves_to_another_provider(cached, rule->Type))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
    }

    struct soap *ctx = rule_document_context_kept();
    if (n <= 0)
        return SOAP_OK;

    gint32 token = 0;
    rule_token_parse(token_text, &token); // a number: the first rule was found by it
    for (int i = 0; i < n; i++) {
        const struct tt__Config *rule = &request->Rule[i];
        // No provider is ever handed a rule without a document.
        gchar_ptr document(rule_document_build(ctx, rule, "ModifyRules"));
        if (!document)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        rule_provider *provider = get_rule_provider(rule->Type);
        if (!provider)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        ruleconfig *record = cached_rule(rule->Name, token_text);
        if (!record)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        // What the cache takes is made before the provider is asked, so that
        // a change the cache could not take is never made.
        gchar_ptr parameters(rule_document_parameters(document.get()));
        if (!parameters)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        malloc_char_ptr new_type;
        if (g_strcmp0(record->type, rule->Type) != 0) {
            new_type.reset(strdup(rule->Type));
            if (!new_type)
                return rule_fault(soap, "Out of memory");
        }
        if (!wsanalytics_dbus_modify_rules(provider, token, document.get()))
            return rule_fault(soap, ANALYTICS_FAULT_RULE_REJECTED);
        g_free(record->parameters);
        record->parameters = parameters.release();
        if (new_type) {
            free(record->type);
            record->type = new_type.release();
        }
    }
    return SOAP_OK;
}
