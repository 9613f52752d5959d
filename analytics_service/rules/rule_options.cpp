// GetRuleOptions: the options a rule type's provider publishes, parsed into
// a DOM element per rule type.
#include "cache_lock.h"
#include "rule_request.h"
#include "tan_service.h"

#include <cstdio>
#include <cstring>

// The user data of the provider walk when no rule type is asked for.
struct key_collector {
    gint32 count;
    GList *keys; // a copy of each provider's key (its rule type), last first
};

static void collect_provider_key(gpointer key, gpointer value, gpointer user_data)
{
    auto *collector = static_cast<struct key_collector *>(user_data);
    collector->count++;
    collector->keys = g_list_prepend(collector->keys, g_strdup(static_cast<const char *>(key)));
}

enum parse_result { OPTIONS_PARSED, OPTIONS_NOT_COPIED, OPTIONS_NOT_XML };

// Reads the first element of a provider's options text into `dom` (zero
// filled), on the request context, and drops the namespace declarations of
// that element itself.
static parse_result parse_options(struct soap *soap, const char *options, struct soap_dom_element *dom)
{
    char *copy = xsoap_strdup(soap, options);
    if (!copy)
        return OPTIONS_NOT_COPIED;
    soap->mode = 0x2000000;
    soap->imode = 0x2000000;
    unsigned int level = soap->level;
    frecv_start(soap, copy, 0);
    if (!soap_in_xsd__anyType(soap, "-any", dom, "xsd:anyType")) {
        fprintf(stderr, "Failed to parse RuleOptions\n");
        soap_print_fault(soap, stderr);
        frecv_end(soap);
        // A parse that broke off leaves the reader inside an element, with a
        // tag peeked at: the next parse on this context starts clean.
        soap->level = level;
        soap->peeked = 0;
        return OPTIONS_NOT_XML;
    }
    frecv_end(soap);
    for (struct soap_dom_attribute **att = &dom->atts; *att;) {
        if ((*att)->name && strncmp((*att)->name, "xmlns:", 6) == 0)
            *att = (*att)->next;
        else
            att = &(*att)->next;
    }
    return OPTIONS_PARSED;
}

// False when request memory ran out (the context has the error).
static bool fill_options(struct soap *soap, struct tan__ConfigOptions *record, const char *rule_type,
                         const rule_provider *provider)
{
    record->RuleType = xsoap_strdup(soap, rule_type);
    record->Name = xsoap_strdup(soap, provider->options_name);
    record->Type = xsoap_strdup(soap, provider->options_type);
    return (record->RuleType || !rule_type) && (record->Name || !provider->options_name) &&
           (record->Type || !provider->options_type);
}

// Options of the one rule type the request names. A type its provider
// publishes no options for has none to give: an empty answer.
static int options_of_rule_type(struct soap *soap, const char *rule_type,
                                struct _tan__GetRuleOptionsResponse *response)
{
    bool served;
    {
        cache_lock lock;
        rule_provider *provider = get_rule_provider(rule_type);
        served = provider != nullptr;
        if (provider && provider->options) {
            auto *record =
                static_cast<struct tan__ConfigOptions *>(xsoap_malloc0(soap, sizeof(struct tan__ConfigOptions)));
            if (!record)
                return SOAP_FAULT;
            if (parse_options(soap, provider->options, &record->__any) != OPTIONS_PARSED)
                return SOAP_FAULT;
            // RuleType names the rule type (the request's text is the
            // provider's key); Type the options' element.
            if (!fill_options(soap, record, rule_type, provider))
                return SOAP_FAULT;
            response->__sizeRuleOptions = 1;
            response->RuleOptions = record;
        }
    }
    // Raised after the unlock.
    if (!served)
        return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
    return SOAP_OK;
}

// Options of every provider that publishes some, one record each, in the
// order of the provider walk. A provider whose options do not parse is left
// out (and logged); the others are still answered.
static int options_of_every_provider(struct soap *soap, struct _tan__GetRuleOptionsResponse *response)
{
    cache_lock lock;
    struct key_collector collector = {0, NULL};
    get_foreach_provider(collect_provider_key, &collector);
    gtext_list keys(g_list_reverse(collector.keys)); // walk order
    if (collector.count == 0)
        return SOAP_OK;

    auto *records = static_cast<struct tan__ConfigOptions *>(
        xsoap_malloc0(soap, sizeof(struct tan__ConfigOptions) * (size_t)collector.count));
    if (!records)
        return SOAP_FAULT;
    int filled = 0;
    for (GList *k = keys.get(); k && filled < collector.count; k = k->next) {
        const char *key = static_cast<const char *>(k->data);
        auto *provider = static_cast<const rule_provider *>(g_hash_table_lookup(provider_hash, key));
        if (!provider || !provider->options)
            continue;
        struct tan__ConfigOptions *record = &records[filled];
        parse_result parsed = parse_options(soap, provider->options, &record->__any);
        if (parsed == OPTIONS_NOT_COPIED)
            return SOAP_FAULT;
        if (parsed == OPTIONS_NOT_XML) {
            // Skipped: the slot is used afresh and the parser's error does not
            // outlive this provider.
            memset(static_cast<void *>(record), 0, sizeof *record);
            soap->error = SOAP_OK;
            continue;
        }
        if (!fill_options(soap, record, key, provider))
            return SOAP_FAULT;
        filled++;
    }
    if (filled) {
        response->__sizeRuleOptions = filled;
        response->RuleOptions = records;
    }
    return SOAP_OK;
}

int __tan1__GetRuleOptions(struct soap *soap, struct _tan__GetRuleOptions *request,
                           struct _tan__GetRuleOptionsResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetRuleOptions"))
        return SOAP_FAULT;

    if (!analytics_configuration_exists(request->ConfigurationToken))
        return rule_fault(soap, ANALYTICS_FAULT_NO_CONFIG);
    if (request->RuleType)
        return options_of_rule_type(soap, request->RuleType, response);
    return options_of_every_provider(soap, response);
}
