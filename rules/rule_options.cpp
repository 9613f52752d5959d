// GetRuleOptions: the options a rule type's provider publishes, parsed into
// a DOM element per rule type.
#include "cache_lock.h"
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The user data of the provider walk when no rule type is asked for.
struct key_collector {
    gint32 count;
    GList *keys; // a copy of each provider's key (its rule type), walk order
};

static void collect_provider_key(gpointer key, gpointer value, gpointer user_data)
{
    auto *collector = static_cast<struct key_collector *>(user_data);
    collector->count++;
    collector->keys = g_list_append(collector->keys, g_strdup(static_cast<const char *>(key)));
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

static void fill_options(struct soap *soap, struct tan__ConfigOptions *record, const char *rule_type,
                         const rule_provider *provider)
{
    record->RuleType = xsoap_strdup(soap, rule_type);
    record->Name = xsoap_strdup(soap, provider->options_name);
    record->Type = xsoap_strdup(soap, provider->options_type);
}

// Options of the one rule type the request names.
static int options_of_rule_type(struct soap *soap, const char *rule_type,
                                struct _tan__GetRuleOptionsResponse *response)
{
    bool found;
    {
        CacheLock lock;
        rule_provider *provider = get_rule_provider(rule_type);
        found = provider && provider->options;
        if (found) {
            auto *record = static_cast<struct tan__ConfigOptions *>(
                xsoap_malloc0(soap, sizeof(struct tan__ConfigOptions)));
            if (!record)
                return SOAP_FAULT;
            if (parse_options(soap, provider->options, &record->__any) != OPTIONS_PARSED)
                return SOAP_FAULT;
            // RuleType and Type both name the options' type.
            fill_options(soap, record, provider->options_type, provider);
            response->__sizeRuleOptions = 1;
            response->RuleOptions = record;
        }
    }
    if (!found) {
        soap_fault_analytics_service(soap, ANALYTICS_FAULT_RULE_NOT_FOUND, NULL);
        return SOAP_FAULT;
    }
    return SOAP_OK;
}

// Options of every provider that publishes some, one record each, in the
// order of the provider walk. A provider whose options do not parse is left
// out (and logged); the others are still answered.
static int options_of_every_provider(struct soap *soap, struct _tan__GetRuleOptionsResponse *response)
{
    CacheLock lock;
    struct key_collector collector = {0, NULL};
    get_foreach_provider(collect_provider_key, &collector);
    std::unique_ptr<GList, void (*)(GList *)> keys(collector.keys,
                                                  [](GList *l) { g_list_free_full(l, g_free); });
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
        fill_options(soap, record, key, provider);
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

    ws_conf *conf = ws_conf_get("/etc/ws/onvif/media/media.conf");
    if (!ws_conf_exists_token(conf, "WS.ONVIF.Media.VideoAnalytics", request->ConfigurationToken)) {
        soap_fault_analytics_service(soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
        return SOAP_FAULT;
    }
    if (request->RuleType)
        return options_of_rule_type(soap, request->RuleType, response);
    return options_of_every_provider(soap, response);
}
