// GetRules: the rules of one video analytics configuration, from the rule
// cache alone.
#include "cache_lock.h"
#include "rule_request.h"
#include "tan_service.h"
#include "token_filter.h"

#include <cstring>
#include <vector>

extern "C" void get_rules_with_token(gpointer key, gpointer value, gpointer user_data)
{
    auto *filter = static_cast<struct token_filter *>(user_data);
    auto *record = static_cast<const ruleconfig *>(value);
    if (!filter->converted) {
        filter->valid = rule_token_parse(filter->token_text, &filter->value);
        filter->converted = 1;
    }
    // A token that is not a number names no configuration.
    if (!filter->valid || record->token != filter->value)
        return;
    token_filter_append(filter, g_strdup(static_cast<const char *>(key)));
}

namespace {

void collect_rule(gpointer key, gpointer value, gpointer user_data)
{
    static_cast<std::vector<const ruleconfig *> *>(user_data)->push_back(static_cast<const ruleconfig *>(value));
}

// Copies of the rules' texts, in one block of request memory: null texts
// stay null. False when request memory ran out.
bool copy_rules(struct soap *soap, const std::vector<const ruleconfig *> &rules, struct tt__Config *out)
{
    size_t size = 0;
    for (const ruleconfig *r : rules)
        for (const char *text : {r->parameters, r->name, r->type})
            size += text ? strlen(text) + 1 : 0;
    char *block = static_cast<char *>(xsoap_malloc0(soap, size ? size : 1));
    if (!block)
        return false;
    auto copy = [&block](const char *text) -> char * {
        if (!text)
            return nullptr;
        size_t n = strlen(text) + 1;
        char *to = static_cast<char *>(memcpy(block, text, n));
        block += n;
        return to;
    };
    for (size_t i = 0; i < rules.size(); i++) {
        out[i].Parameters = copy(rules[i]->parameters);
        out[i].Name = copy(rules[i]->name);
        out[i].Type = copy(rules[i]->type);
    }
    return true;
}

} // namespace

int __tan1__GetRules(struct soap *soap, struct _tan__GetRules *request, struct _tan__GetRulesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetRules"))
        return SOAP_FAULT;
    if (!rule_hash)
        return SOAP_OK;
    // A token that is not a number names no configuration that holds rules.
    gint32 token;
    if (!rule_token_parse(request->ConfigurationToken, &token))
        return SOAP_OK;

    cache_lock lock;
    // Only this configuration's rules are looked at.
    std::vector<const ruleconfig *> rules;
    get_foreach_rule_of_token(token, collect_rule, &rules);
    if (rules.empty())
        return SOAP_OK;
    auto *out = static_cast<struct tt__Config *>(xsoap_malloc0(soap, sizeof(struct tt__Config) * rules.size()));
    if (!out)
        return rule_fault(soap, "Out of memory");
    // Copies in request memory: the response is written after the lock is
    // released, when the cache may have changed or dropped the rule.
    if (!copy_rules(soap, rules, out))
        return rule_fault(soap, "Out of memory");
    response->__sizeRule = int(rules.size());
    response->Rule = out;
    return SOAP_OK;
}
