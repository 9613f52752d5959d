// The rules of a video analytics configuration, from the analytics
// library's rule cache: what GetRules lists, without a D-Bus client of the
// media services' own.
#include "media_config.h"

#include "analytics.h"
#include "rule_key.h"

#include <algorithm>

std::vector<media_rule> media_rules(const std::string &token)
{
    std::vector<media_rule> rules;
    gint32 value = 0;
    if (!rule_token_parse(token.c_str(), &value))
        return rules; // a token that is not a 32-bit number holds no rules
    GPtrArray *cached = analytics_rules_of_token(value);
    for (guint i = 0; i < cached->len; i++) {
        auto *r = static_cast<const ruleconfig *>(g_ptr_array_index(cached, i));
        rules.push_back({r->name ? r->name : "", r->type ? r->type : "", r->parameters ? r->parameters : ""});
    }
    g_ptr_array_unref(cached);
    std::sort(rules.begin(), rules.end(), [](const media_rule &a, const media_rule &b) {
        return a.name < b.name;
    });
    return rules;
}
