// DeleteRules: every name is checked first; then each provider receives one
// delete call with all of its rules, and the rules it deleted leave the
// cache.
#include "cache_lock.h"
#include "rule_request.h"
#include "tan_service.h"

// The rules of one provider within one request.
struct provider_group {
    rule_provider *provider; // the registry's
    char **rule_names;       // n + 1 slots, null-terminated; the texts are the request's
};

void free_provider_group(gpointer data)
{
    auto *group = static_cast<struct provider_group *>(data);
    if (!group)
        return;
    g_free(group->rule_names);
    g_free(group);
}

namespace {

struct group_list_deleter {
    void operator()(GSList *list) const { g_slist_free_full(list, free_provider_group); }
};
using group_list = std::unique_ptr<GSList, group_list_deleter>;

void add_to_group(group_list *groups, rule_provider *provider, char *name, int n)
{
    for (GSList *l = groups->get(); l; l = l->next) {
        auto *group = static_cast<struct provider_group *>(l->data);
        if (group->provider != provider)
            continue;
        for (int slot = 0; slot < n; slot++) {
            if (!group->rule_names[slot]) {
                group->rule_names[slot] = name;
                return;
            }
        }
        return;
    }
    auto *group = static_cast<struct provider_group *>(g_malloc0(sizeof(struct provider_group)));
    group->provider = provider;
    group->rule_names = static_cast<char **>(g_malloc0(sizeof(char *) * (size_t)(n + 1)));
    group->rule_names[0] = name;
    GSList *list = groups->release();
    groups->reset(g_slist_append(list, group));
}

} // namespace

int __tan1__DeleteRules(struct soap *soap, struct _tan__DeleteRules *request,
                        struct _tan__DeleteRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:DeleteRules"))
        return SOAP_FAULT;

    cache_lock lock;
    const int n = request->__sizeRuleName;
    if (n <= 0 || !request->RuleName)
        return SOAP_OK;
    const char *token_text = request->ConfigurationToken;

    group_list groups;
    for (int i = 0; i < n; i++) {
        const ruleconfig *record = cached_rule(request->RuleName[i], token_text);
        if (!record)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        rule_provider *provider = get_rule_provider(record->type);
        if (!provider)
            return rule_fault(soap, "Rule provider not found");
        add_to_group(&groups, provider, request->RuleName[i], n);
    }

    gint32 token = 0;
    rule_token_parse(token_text, &token); // a number: the names were found by it
    for (GSList *l = groups.get(); l; l = l->next) {
        auto *group = static_cast<struct provider_group *>(l->data);
        // A provider that did not delete still holds the rules: the cache
        // keeps them too, and the groups before it stay deleted.
        if (!wsanalytics_dbus_delete_rules(group->provider, token, group->rule_names))
            return rule_fault(soap, "The rule provider could not delete the rules; they are kept");
        for (int slot = 0; slot < n && group->rule_names[slot]; slot++) {
            gchar_ptr key(rule_cache_key(group->rule_names[slot], token));
            if (!g_hash_table_remove(rule_hash, key.get()))
                g_log(NULL, G_LOG_LEVEL_WARNING, "Failed to remove key %s from rule cache", key.get());
        }
    }
    return SOAP_OK;
}
