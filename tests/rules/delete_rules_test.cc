// DeleteRules: check every name, then one call per provider.
#include "rules_test_util.h"

#include "rule_index.h"

#include <functional>

namespace {

using namespace rules_test;

// Removals from the cache, each with the length of the call log at the time.
std::vector<std::pair<std::string, size_t>> &removals()
{
    // The list outlives a single test, so SetUp clears it before use. Otherwise entries from an
    // earlier test would count in the next one.
    static std::vector<std::pair<std::string, size_t>> r;
    return r;
}

// Value destructor of the table that SetUp installs, so it runs on removal, replacement and table
// destruction alike. The name is copied into the list and the record leaves the index while its
// fields are still readable; freeing first would hand both steps dead memory. Parameters go back
// through g_free, the other fields through free.
void record_removal(gpointer p)
{
    auto *record = static_cast<ruleconfig *>(p);
    removals().emplace_back(record->name, fakes::calls().size());
    rule_cache_unindex(record);
    free(record->name);
    free(record->type);
    g_free(record->parameters);
    free(record);
}

class DeleteRulesTest : public fakes::Test {
protected:
    rule_provider *p = nullptr;
    rule_provider *q = nullptr;
    void SetUp() override
    {
        // The base SetUp has to run first, because the table it leaves in rule_hash is destroyed
        // and replaced below.
        fakes::Test::SetUp();
        removals().clear();
        // A cache that tells when each entry goes.
        g_hash_table_destroy(rule_hash);
        rule_hash = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, record_removal);
        p = fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        q = fakes::add_provider(FIELD, "<tt:RuleDescription Name=\"tt:FieldDetector\"/>");
        fakes::add_cached_rule("A1_0", 0, "A1", LINE, SEGMENTS);
        fakes::add_cached_rule("A2_0", 0, "A2", LINE, SEGMENTS);
        fakes::add_cached_rule("B1_0", 0, "B1", FIELD, FIELD3);
        // No provider is registered for tt:Gone, so G1 can be found in the cache while the lookup
        // of its provider fails.
        fakes::add_cached_rule("G1_0", 0, "G1", "tt:Gone", SEGMENTS);
        fakes::clear_calls();
        // Cleared again after the rules are added, so that the list holds just what a test itself
        // causes.
        removals().clear();
    }
    // Sends one DeleteRules request and returns its SOAP result. The request lives until the
    // return, and the lock check runs for each test that goes through here.
    int remove(const char *token, const std::vector<const char *> &names)
    {
        fakes::Request req;
        _tan__DeleteRulesResponse response{};
        int result = __tan1__DeleteRules(req.soap, delete_request(req.soap, token, names), &response);
        expect_locked_throughout();
        return result;
    }
};

TEST_F(DeleteRulesTest, OneCallPerProviderAndItsRulesLeaveTheCacheFirst)
{
    // B1 stands between the two LINE rules on purpose: a call per run of equal providers would
    // give three calls, grouping by provider gives two.
    ASSERT_EQ(SOAP_OK, remove("0", {"A1", "B1", "A2"}));
    auto log = fakes::calls();
    // Each search starts one past the last hit and gives -1 when nothing is left, so the third
    // search below proves that there were exactly two calls.
    int first = index_of(log, "wsanalytics_dbus_delete_rules");
    int second = index_of(log, "wsanalytics_dbus_delete_rules", first + 1);
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    EXPECT_EQ(-1, index_of(log, "wsanalytics_dbus_delete_rules", second + 1));
    EXPECT_EQ(p, log[first].ptr(0));
    EXPECT_EQ(0, log[first].num(1));
    // The provider and the token come first, then one argument per name: 2 + 2 = 4 here, and 2 + 1
    // = 3 for the second provider.
    ASSERT_EQ(4u, log[first].args.size());
    EXPECT_EQ("A1", log[first].text(2));
    EXPECT_EQ("A2", log[first].text(3));
    EXPECT_EQ(q, log[second].ptr(0));
    ASSERT_EQ(3u, log[second].args.size());
    EXPECT_EQ("B1", log[second].text(2));
    // A1 and A2 left the cache after P's call and before Q's.
    ASSERT_EQ(3u, removals().size());
    EXPECT_EQ("A1", removals()[0].first);
    EXPECT_EQ("A2", removals()[1].first);
    EXPECT_EQ("B1", removals()[2].first);
    // A removal stores the log length, not an index. With the calls at indexes 5 and 8, the log
    // holds at least 6 entries once the first is recorded and at most 8 before the second is, so a
    // removal between them stores 6 to 8: above first, up to and including second.
    for (int i = 0; i < 2; i++) {
        EXPECT_GT(removals()[i].second, size_t(first));
        EXPECT_LE(removals()[i].second, size_t(second));
    }
    EXPECT_GT(removals()[2].second, size_t(second));
    // Of the four rules from SetUp only G1 is left, which the request did not name.
    EXPECT_EQ(1u, g_hash_table_size(rule_hash));
}

TEST_F(DeleteRulesTest, OneBadNameDeletesNothing)
{
    // One request that must fail as a whole. The setup function runs after SetUp, so it can spoil
    // the fresh cache.
    struct test_case {
        const char *label;
        std::vector<const char *> names;
        std::function<void()> setup;
        bool generic; // generic fault 18 rather than rule not found
    };
    const std::vector<test_case> cases = {
        {"cached then uncached", {"A1", "X"}, [] {}, false},
        {"uncached then cached", {"X", "A1"}, [] {}, false},
        {"provider gone", {"A1", "G1"}, [] {}, true},
        {"no cache",
         {"A1"},
         [] {
             fakes::set_rule_hash_null();
         },
         false},
    };
    // A token that is not a whole 32-bit decimal number names no rule, not
    // configuration 0's.
    for (const char *token : {"bogus", "", "1x", "x1", "0x0", "99999999999", "0 "}) {
        SCOPED_TRACE(std::string("token '") + token + "'");
        // The loop stays within one test body, so the fixture is rebuilt by hand and each token
        // meets a full cache and an empty log.
        fakes::reset();
        SetUp();
        // A1 and B1 do exist under token 0, so a parser that turned bad text into 0 would delete
        // them and answer OK.
        EXPECT_EQ(SOAP_FAULT, remove(token, {"A1", "B1"}));
        EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_NOT_FOUND}, analytics_faults());
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_delete_rules").empty());
        EXPECT_TRUE(removals().empty());
    }
    // A sign, leading space and extra zeros still give the number 0, so the rule is found under
    // the key A1_0. A trailing space, as in the loop above, is not accepted.
    for (const char *token : {"-0", " 0", "+000"}) {
        SCOPED_TRACE(std::string("token '") + token + "'");
        fakes::reset();
        SetUp();
        EXPECT_EQ(SOAP_OK, remove(token, {"A1"}));
        EXPECT_EQ(nullptr, cached("A1_0"));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fakes::reset();
        SetUp();
        c.setup();
        // The setup function may touch the cache itself; from here on just the request's own
        // removals count.
        removals().clear();
        // Taken after the setup function, and guarded because that function may leave no table to
        // ask for its size.
        size_t before = rule_hash ? g_hash_table_size(rule_hash) : 0;
        EXPECT_EQ(SOAP_FAULT, remove("0", c.names));
        auto generic = fakes::calls_named("soap_fault_generic");
        // The two answers exclude each other. G1 is cached but has no provider, which gives the
        // generic fault; a name that is not in the cache gives rule not found. Each branch also
        // checks that the other kind of fault was not raised.
        if (c.generic) {
            EXPECT_TRUE(analytics_faults().empty());
            ASSERT_EQ(1u, generic.size());
            EXPECT_EQ(GENERIC_FAULT_WITH_REASON, generic[0].num(1));
            EXPECT_EQ("Rule provider not found", generic[0].text(2));
        } else {
            EXPECT_TRUE(generic.empty());
            EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_NOT_FOUND}, analytics_faults());
        }
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_delete_rules").empty());
        EXPECT_TRUE(removals().empty());
        EXPECT_EQ(before, rule_hash ? g_hash_table_size(rule_hash) : 0);
    }
}

// A provider that did not delete keeps its rules, and so does the cache; the
// groups before it stay deleted, the ones after it are not asked.
TEST_F(DeleteRulesTest, ProviderThatRefusesKeepsItsRulesAndTheAnswerSaysSo)
{
    rule_provider *r = fakes::add_provider("tt:CellMotionDetector",
                                           "<tt:RuleDescription Name=\"tt:CellMotionDetector\"/>");
    fakes::add_cached_rule("C1_0", 0, "C1", "tt:CellMotionDetector", "");
    fakes::clear_calls();
    removals().clear();
    // The first delete call succeeds and the second fails. No third result is needed, since the
    // request stops at the refusal.
    fakes::script_delete_results({1, 0});
    EXPECT_EQ(SOAP_FAULT, remove("0", {"A1", "B1", "C1"}));
    auto deletes = fakes::calls_named("wsanalytics_dbus_delete_rules");
    // Two calls for three providers: the one for tt:CellMotionDetector comes after the refusal and
    // is never reached.
    ASSERT_EQ(2u, deletes.size());
    EXPECT_EQ(p, deletes[0].ptr(0));
    EXPECT_EQ(q, deletes[1].ptr(0));
    (void)r;
    EXPECT_EQ(nullptr, cached("A1_0"));
    EXPECT_NE(nullptr, cached("B1_0"));
    EXPECT_NE(nullptr, cached("C1_0"));
    auto generic = fakes::calls_named("soap_fault_generic");
    ASSERT_EQ(1u, generic.size());
    EXPECT_EQ(GENERIC_FAULT_WITH_REASON, generic[0].num(1));
    EXPECT_NE(std::string::npos, generic[0].text(2).find("could not delete")) << generic[0].text(2);
    EXPECT_TRUE(analytics_faults().empty());
}

TEST_F(DeleteRulesTest, NameGivenTwiceReachesItsProviderTwice)
{
    fakes::LogCapture log;
    ASSERT_EQ(SOAP_OK, remove("0", {"A1", "A1"}));
    auto deletes = fakes::calls_named("wsanalytics_dbus_delete_rules");
    // Duplicates are not merged. Both go to the provider in a single call, which makes 2 + 2 = 4
    // arguments.
    ASSERT_EQ(1u, deletes.size());
    ASSERT_EQ(4u, deletes[0].args.size());
    EXPECT_EQ("A1", deletes[0].text(2));
    EXPECT_EQ("A1", deletes[0].text(3));
    auto entries = log.entries();
    // The first A1 takes the key A1_0 out of the cache, so the second finds nothing to remove.
    // That costs one warning, and the request still answers OK.
    ASSERT_EQ(1u, entries.size());
    EXPECT_FALSE(entries[0].has_domain);
    // The mask strips flag bits, such as the fatal one, that GLib may add to the level.
    EXPECT_EQ(G_LOG_LEVEL_WARNING, entries[0].level & G_LOG_LEVEL_MASK);
    EXPECT_EQ("Failed to remove key A1_0 from rule cache", entries[0].message);
    EXPECT_EQ(nullptr, cached("A1_0"));
}

TEST_F(DeleteRulesTest, EmptyListAnswersOk)
{
    // With no names to look up, even an absent token is no error. The cast gives the three list
    // elements one type, which the loop's deduction needs.
    for (const char *token : {"0", "99", static_cast<const char *>(nullptr)}) {
        fakes::clear_calls();
        EXPECT_EQ(SOAP_OK, remove(token, {}));
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_delete_rules").empty());
        EXPECT_TRUE(analytics_faults().empty());
    }
    EXPECT_EQ(4u, g_hash_table_size(rule_hash));
}

TEST_F(DeleteRulesTest, TokenIsMatchedByItsValue)
{
    // The key is built from the number, so "07" leads to r_7 and not to r_07, and the provider is
    // handed 7.
    fakes::add_cached_rule("r_7", 7, "r", LINE, SEGMENTS);
    ASSERT_EQ(SOAP_OK, remove("07", {"r"}));
    auto deletes = fakes::calls_named("wsanalytics_dbus_delete_rules");
    ASSERT_EQ(1u, deletes.size());
    EXPECT_EQ(7, deletes[0].num(1));
    EXPECT_EQ(nullptr, cached("r_7"));
}

} // namespace
