// DeleteRules: every name is checked first; then each provider receives one
// delete call with all of its rules, and the rules leave the cache.
#include "cache_lock.h"
#include "rule_key.h"
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

// The rules of one provider within one request.
struct provider_group {
    rule_provider *provider; // the registry's
    char **rule_names;       // n + 1 slots, null-terminated; the texts are the request's
};

// Destroy callback for the group list. It releases the slot array and the group itself but not
// what they point to: the names stay the request's and the provider stays the registry's.
void free_provider_group(gpointer data)
{
    auto *group = static_cast<struct provider_group *>(data);
    if (!group)
        return;
    g_free(group->rule_names);
    g_free(group);
}

namespace {

// Frees the groups on each way out of the handler, including a fault halfway through the checks.
struct GroupList {
    GSList *list = nullptr;
    ~GroupList() { g_slist_free_full(list, free_provider_group); }
};

// Looks a rule up by the same key that stored it. The result is borrowed from the cache, so it
// holds only under the lock and until its entry is removed. A null name or token counts as not
// found before a key is built from it.
const ruleconfig *cached_rule(const char *name, const char *token_text)
{
    if (!rule_hash || !name || !token_text)
        return nullptr;
    GCharPtr key(rule_key(name, token_text));
    return static_cast<const ruleconfig *>(g_hash_table_lookup(rule_hash, key.get()));
}

// Files a name under its provider, matched by address. With n = 3, r1 and r2 of one provider and
// r3 of another give {r1, r2, null, null} and {r3, null, null, null}.
void add_to_group(GroupList *groups, rule_provider *provider, char *name, int n)
{
    for (GSList *l = groups->list; l; l = l->next) {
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
    // The array is sized for the whole request, since one provider may own all n rules. Zero
    // filling supplies the terminator, and the last slot is not written.
    group->rule_names = static_cast<char **>(g_malloc0(sizeof(char *) * (size_t)(n + 1)));
    group->rule_names[0] = name;
    groups->list = g_slist_append(groups->list, group);
}

} // namespace

int __tan1__DeleteRules(struct soap *soap, struct _tan__DeleteRules *request, struct _tan__DeleteRulesResponse *response)
{
    (void)response;
    if (!tan_request_allowed(soap, "tan:DeleteRules"))
        return SOAP_FAULT;

    CacheLock lock;
    const int n = request->__sizeRuleName;
    if (n <= 0 || !request->RuleName)
        return SOAP_OK;
    const char *token_text = request->ConfigurationToken;

    GroupList groups;
    // Nothing is sent or removed in this pass, so one unknown name or missing provider ends the
    // request with the cache and the providers as they were.
    for (int i = 0; i < n; i++) {
        const ruleconfig *record = cached_rule(request->RuleName[i], token_text);
        if (!record)
            return rule_fault(soap, ANALYTICS_FAULT_RULE_NOT_FOUND);
        rule_provider *provider = get_rule_provider(record->type);
        if (!provider) {
            soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, "Rule provider not found");
            return SOAP_FAULT;
        }
        add_to_group(&groups, provider, request->RuleName[i], n);
    }

    for (GSList *l = groups.list; l; l = l->next) {
        auto *group = static_cast<struct provider_group *>(l->data);
        wsanalytics_dbus_delete_rules(group->provider, rule_token_value(token_text), group->rule_names);
        // Stops at the first null slot, or at n when one group holds the whole request. Keys are
        // rebuilt from the request's names, because no cached record may be used once its entry is
        // gone.
        for (int slot = 0; slot < n && group->rule_names[slot]; slot++) {
            GCharPtr key(rule_key(group->rule_names[slot], token_text));
            if (!g_hash_table_remove(rule_hash, key.get()))
                g_log(NULL, G_LOG_LEVEL_WARNING, "Failed to remove key %s from rule cache", key.get());
        }
    }
    return SOAP_OK;
}
