// GetRules and its token filter.
#include "rules_test_util.h"

#include "token_filter.h"

#include <algorithm>
#include <set>

namespace {

using namespace rules_test;

// Six rules over three configurations: three under token 1, two under 2 and one under 7. None is
// under 0, so tests that need such a rule add it themselves.
class GetRulesTest : public fakes::Test {
protected:
    void SetUp() override
    {
        fakes::Test::SetUp();
        fakes::add_cached_rule("a_1", 1, "a", LINE, SEGMENTS);
        fakes::add_cached_rule("b_1", 1, "b", FIELD, FIELD3);
        // Empty parameters are a valid rule here, and the response must still list it.
        fakes::add_cached_rule("c_1", 1, "c", LINE, "");
        fakes::add_cached_rule("d_2", 2, "d", LINE, SEGMENTS);
        fakes::add_cached_rule("e_2", 2, "e", FIELD, FIELD3);
        fakes::add_cached_rule("f_7", 7, "f", LINE, SEGMENTS);
    }
};

// The names in a response, sorted (the cache's order is not the response's business).
std::set<std::string> names(const _tan__GetRulesResponse &r)
{
    // A missing name becomes a visible marker, since building a string from null is undefined.
    // Being a set, the result hides repeated names.
    std::set<std::string> out;
    for (int i = 0; i < r.__sizeRule; i++)
        out.insert(r.Rule[i].Name ? r.Rule[i].Name : "<null>");
    return out;
}

TEST_F(GetRulesTest, ListsTheRulesOfOneConfigurationByTokenValue)
{
    // Each token as sent, with the names it must list. An empty set still goes with SOAP_OK and no
    // fault, so an unknown or malformed token reads as a configuration without rules.
    const std::vector<std::pair<const char *, std::set<std::string>>> cases = {
        {"1", {"a", "b", "c"}},
        {"01", {"a", "b", "c"}},
        {"+1", {"a", "b", "c"}},
        {" 1", {"a", "b", "c"}},
        {"2", {"d", "e"}},
        {"007", {"f"}},
        {"-0", {"g"}},
        {"5", {}},
        {nullptr, {}},
        // Not a whole 32-bit decimal number: no configuration, not token 0.
        {"abc", {}},
        {"", {}},
        {"1x", {}},
        {"x1", {}},
        {"0x1", {}},
        {"99999999999", {}},
        {"1 ", {}},
    };
    // Gives "-0" something to find. It also exposes a malformed token that is read as 0, because g
    // would then turn up in its list.
    fakes::add_cached_rule("g_0", 0, "g", LINE, SEGMENTS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "<no token>");
        fakes::clear_calls();
        fakes::Request req;
        _tan__GetRules in{};
        // An absent token stays null, which keeps it apart from the empty string tested further
        // down the list.
        in.ConfigurationToken = c.first ? xsoap_strdup(req.soap, c.first) : nullptr;
        _tan__GetRulesResponse out{};
        ASSERT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
        expect_locked_throughout();
        EXPECT_EQ(c.second, names(out));
        EXPECT_TRUE(analytics_faults().empty());
        for (int i = 0; i < out.__sizeRule; i++) {
            // The response carries names but no cache keys, so the seven known keys are tried for
            // the record with the same name. The names differ from one another, so at most one key
            // fits.
            const ruleconfig *r = nullptr;
            for (const char *k : {"a_1", "b_1", "c_1", "d_2", "e_2", "f_7", "g_0"})
                if (cached(k) && !strcmp(cached(k)->name, out.Rule[i].Name))
                    r = cached(k);
            // Stops the test before the lines below read through a null record.
            ASSERT_NE(nullptr, r);
            EXPECT_STREQ(r->type, out.Rule[i].Type);
            EXPECT_STREQ(r->parameters, out.Rule[i].Parameters);
            // Copies: the response is written after the lock is gone.
            EXPECT_NE(r->parameters, out.Rule[i].Parameters);
            EXPECT_NE(r->name, out.Rule[i].Name);
            EXPECT_NE(r->type, out.Rule[i].Type);
        }
    }
}

TEST_F(GetRulesTest, ResponseOutlivesTheCachedRules)
{
    fakes::Request req;
    _tan__GetRules in{};
    in.ConfigurationToken = xsoap_strdup(req.soap, "1");
    _tan__GetRulesResponse out{};
    ASSERT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
    // Another request drops and changes rules before the host writes the answer.
    g_hash_table_remove_all(rule_hash);
    // The cache is empty by now, so a response that still pointed into the old records would be
    // written from freed memory.
    std::string xml = fakes::to_xml(&out, soap_serialize__tan__GetRulesResponse, soap_put__tan__GetRulesResponse,
                                    "tan:GetRulesResponse");
    EXPECT_EQ(3u, fakes::xpath_count(xml, "//tan:GetRulesResponse/tan:Rule"));
    EXPECT_EQ(1u, fakes::xpath_count(xml, "//tan:Rule[@Name='a']/tt:Parameters/tt:ElementItem[@Name='Segments']"
                                          "/tt:Polyline/tt:Point"
                                          "[1][@x='0.1']"));
    // The rule with empty parameters is listed with an empty Parameters element.
    EXPECT_EQ(1u, fakes::xpath_count(xml, "//tan:Rule[@Name='c']/tt:Parameters[not(node())]"));
}

TEST_F(GetRulesTest, WithoutCacheAnswersNothingWithoutTheLock)
{
    fakes::set_rule_hash_null();
    fakes::Request req;
    _tan__GetRules in{};
    in.ConfigurationToken = xsoap_strdup(req.soap, "1");
    _tan__GetRulesResponse out{};
    // Starts at a value other than SOAP_OK, so the check below also proves that the handler ran
    // and returned.
    int result = -1;
    EXPECT_TRUE(fakes::runs_without_cache_mutex([&] {
        result = __tan1__GetRules(req.soap, &in, &out);
    }));
    EXPECT_EQ(SOAP_OK, result);
    EXPECT_EQ(0, out.__sizeRule);
    EXPECT_EQ(nullptr, out.Rule);
}

TEST_F(GetRulesTest, LooksAtItsConfigurationsRulesOnlyUnderTheLock)
{
    // Many rules held elsewhere: GetRules asks the cache's index for its own
    // token's rules, under the lock, and never walks the cache.
    for (int i = 0; i < 500; i++) {
        // Names run from x0 to x499 and keys from x0_9 to x499_9, a configuration that the request
        // does not ask for.
        std::string name = "x" + std::to_string(i);
        fakes::add_cached_rule((name + "_9").c_str(), 9, name.c_str(), LINE, SEGMENTS);
    }
    fakes::clear_calls();
    fakes::Request req;
    _tan__GetRules in{};
    in.ConfigurationToken = xsoap_strdup(req.soap, "+01");
    _tan__GetRulesResponse out{};
    ASSERT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
    EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), names(out));
    // One walk of the index, asked with the number 1 although the token was written "+01", and
    // made while the lock is held.
    auto walks = fakes::calls_named("get_foreach_rule_of_token");
    ASSERT_EQ(1u, walks.size());
    EXPECT_EQ(1, walks[0].num(0));
    EXPECT_TRUE(walks[0].lock_held);
    expect_locked_throughout();
}

// The index follows the cache through every change: the module's removals,
// replacements of a key, a table emptied at once.
TEST_F(GetRulesTest, IndexFollowsEveryChangeOfTheCache)
{
    // Each listing has a request of its own. The names are copied into the returned set before
    // that request ends, so the result may outlive it.
    auto listed = [](const char *token) {
        fakes::Request req;
        _tan__GetRules in{};
        in.ConfigurationToken = xsoap_strdup(req.soap, token);
        _tan__GetRulesResponse out{};
        EXPECT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
        return names(out);
    };
    // The removal goes straight to the table with no rules operation in between, and the index
    // still has to drop b.
    EXPECT_TRUE(g_hash_table_remove(rule_hash, "b_1"));
    EXPECT_EQ((std::set<std::string>{"a", "c"}), listed("1"));
    // The same key again, now a rule of another name: the old record leaves.
    fakes::add_cached_rule("a_1", 1, "a2", LINE, SEGMENTS);
    // If the replaced record stayed in the index, a would be listed beside a2, out of memory that
    // is no longer the cache's.
    EXPECT_EQ((std::set<std::string>{"a2", "c"}), listed("1"));
    g_hash_table_remove_all(rule_hash);
    EXPECT_EQ(std::set<std::string>{}, listed("1"));
    EXPECT_EQ(std::set<std::string>{}, listed("2"));
    // After being emptied the index has to take new rules again, here for a token whose list had
    // just become empty.
    fakes::add_cached_rule("n_2", 2, "n", LINE, SEGMENTS);
    EXPECT_EQ(std::set<std::string>{"n"}, listed("2"));
}

TEST_F(GetRulesTest, FilterCountsAndCopiesMatchingKeys)
{
    // Token 0 rules must not match a token that is not a number.
    fakes::add_cached_rule("z_0", 0, "z", LINE, SEGMENTS);
    for (const char *bogus : {"bogus", ""}) {
        // The filter holds the token text, a count and a key list. The callback adds to the last
        // two on each match, so both start at zero.
        token_filter none{bogus, 0, nullptr};
        g_hash_table_foreach(rule_hash, get_rules_with_token, &none);
        EXPECT_EQ(0, none.count) << bogus;
        EXPECT_EQ(nullptr, none.keys);
    }
    // Taken out again so that the size check further down finds the six rules from SetUp.
    g_hash_table_remove(rule_hash, "z_0");

    token_filter filter{"02", 0, nullptr};
    g_hash_table_foreach(rule_hash, get_rules_with_token, &filter);
    EXPECT_EQ(2, filter.count);
    // Holds the addresses of the table's own keys. Comparing text could not tell a copy from the
    // original.
    std::set<const void *> cache_keys;
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, rule_hash);
    while (g_hash_table_iter_next(&it, &key, NULL))
        cache_keys.insert(key);
    std::set<std::string> keys;
    for (GList *k = filter.keys; k; k = k->next) {
        keys.insert(static_cast<const char *>(k->data));
        EXPECT_EQ(0u, cache_keys.count(k->data)) << "a copy, not the cache's key";
    }
    EXPECT_EQ((std::set<std::string>{"d_2", "e_2"}), keys);
    EXPECT_EQ(6u, g_hash_table_size(rule_hash));
    // The list and the copied keys belong to the caller, so both are freed here. The bogus filters
    // above need no such call, as their lists stay null.
    g_list_free_full(filter.keys, g_free);

    // Many matches keep the order of the enumeration.
    for (int i = 0; i < 300; i++) {
        std::string name = "m" + std::to_string(i);
        fakes::add_cached_rule((name + "_3").c_str(), 3, name.c_str(), LINE, SEGMENTS);
    }
    token_filter many{"3", 0, nullptr};
    g_hash_table_foreach(rule_hash, get_rules_with_token, &many);
    // The table is not changed between the two walks, so both meet the entries in the same order
    // and the lists can be compared item by item. Keys that were prepended and never reversed
    // would come out backwards and fail.
    std::vector<std::string> walk_order, listed;
    g_hash_table_iter_init(&it, rule_hash);
    gpointer value;
    while (g_hash_table_iter_next(&it, &key, &value))
        if (static_cast<const ruleconfig *>(value)->token == 3)
            walk_order.emplace_back(static_cast<const char *>(key));
    for (GList *k = many.keys; k; k = k->next)
        listed.emplace_back(static_cast<const char *>(k->data));
    EXPECT_EQ(300, many.count);
    EXPECT_EQ(walk_order, listed);
    g_list_free_full(many.keys, g_free);
}

} // namespace
