// GetRules and its token filter.
#include "rules_test_util.h"

#include "token_filter.h"

#include <algorithm>
#include <set>

namespace {

using namespace rules_test;

class GetRulesTest : public fakes::Test {
protected:
    void SetUp() override
    {
        fakes::Test::SetUp();
        fakes::add_cached_rule("a_1", 1, "a", kLine, kSegments);
        fakes::add_cached_rule("b_1", 1, "b", kField, kField3);
        fakes::add_cached_rule("c_1", 1, "c", kLine, "");
        fakes::add_cached_rule("d_2", 2, "d", kLine, kSegments);
        fakes::add_cached_rule("e_2", 2, "e", kField, kField3);
        fakes::add_cached_rule("f_7", 7, "f", kLine, kSegments);
    }
};

// The names in a response, sorted (the cache's order is not the response's business).
std::set<std::string> names(const _tan__GetRulesResponse &r)
{
    std::set<std::string> out;
    for (int i = 0; i < r.__sizeRule; i++)
        out.insert(r.Rule[i].Name ? r.Rule[i].Name : "<null>");
    return out;
}

TEST_F(GetRulesTest, ListsTheRulesOfOneConfigurationByTokenValue)
{
    const std::vector<std::pair<const char *, std::set<std::string>>> cases = {
        {"1", {"a", "b", "c"}}, {"01", {"a", "b", "c"}}, {"2", {"d", "e"}}, {"007", {"f"}},
        {"5", {}},                {"abc", {}},              {nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "<no token>");
        fakes::clear_calls();
        fakes::Request req;
        _tan__GetRules in{};
        in.ConfigurationToken = c.first ? xsoap_strdup(req.soap, c.first) : nullptr;
        _tan__GetRulesResponse out{};
        ASSERT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
        expect_locked_throughout();
        EXPECT_EQ(c.second, names(out));
        EXPECT_TRUE(analytics_faults().empty());
        for (int i = 0; i < out.__sizeRule; i++) {
            const ruleconfig *r = nullptr;
            for (const char *k : {"a_1", "b_1", "c_1", "d_2", "e_2", "f_7"})
                if (cached(k) && !strcmp(cached(k)->name, out.Rule[i].Name))
                    r = cached(k);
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
    int result = -1;
    EXPECT_TRUE(fakes::runs_without_cache_mutex([&] { result = __tan1__GetRules(req.soap, &in, &out); }));
    EXPECT_EQ(SOAP_OK, result);
    EXPECT_EQ(0, out.__sizeRule);
    EXPECT_EQ(nullptr, out.Rule);
}

// Whether cache_mutex was held at each use of the cache's hash function.
std::vector<bool> &lock_at_hash()
{
    static std::vector<bool> seen;
    return seen;
}

guint hash_noting_lock(gconstpointer key)
{
    lock_at_hash().push_back(fakes::cache_mutex_held());
    return g_str_hash(key);
}

TEST_F(GetRulesTest, ReadsTheCacheUnderTheLock)
{
    // The same rules in a cache that notes the lock at every lookup.
    GHashTable *noting = g_hash_table_new_full(hash_noting_lock, g_str_equal, g_free, NULL);
    GHashTable *real = rule_hash;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, real);
    while (g_hash_table_iter_next(&it, &key, &value))
        g_hash_table_insert(noting, g_strdup(static_cast<const char *>(key)), value);
    lock_at_hash().clear();
    rule_hash = noting;

    fakes::Request req;
    _tan__GetRules in{};
    in.ConfigurationToken = xsoap_strdup(req.soap, "1");
    _tan__GetRulesResponse out{};
    EXPECT_EQ(SOAP_OK, __tan1__GetRules(req.soap, &in, &out));
    EXPECT_EQ(3, out.__sizeRule);
    EXPECT_FALSE(fakes::cache_mutex_held());
    rule_hash = real;
    g_hash_table_destroy(noting);
    ASSERT_EQ(3u, lock_at_hash().size());
    for (bool held : lock_at_hash())
        EXPECT_TRUE(held);
}

TEST_F(GetRulesTest, FilterCountsAndCopiesMatchingKeys)
{
    token_filter filter{"02", 0, nullptr};
    g_hash_table_foreach(rule_hash, get_rules_with_token, &filter);
    EXPECT_EQ(2, filter.count);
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
    g_list_free_full(filter.keys, g_free);
}

} // namespace
