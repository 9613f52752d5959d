// CreateRules against recording fakes of the host and the library.
#include "rules_test_util.h"

#include <functional>

namespace {

using namespace rules_test;

// Sends CreateRules requests through `create` and compares the faults raised, the documents sent
// to the providers and the records in rule_hash. `create` also checks the locking and the extra
// text of each document sent. SetUp gives every test three known configurations and one provider
// each for LINE and FIELD. Tests that loop over cases call fakes::reset and then SetUp again, so
// each case starts from that same state.
class CreateRulesTest : public fakes::Test {
protected:
    // Assigned anew by each SetUp, so after fakes::reset call SetUp before comparing a logged
    // provider with these pointers.
    rule_provider *line = nullptr;
    rule_provider *field = nullptr;
    void SetUp() override
    {
        fakes::Test::SetUp();
        fakes::set_conf_tokens({"0", "007", "1"});
        line = fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        field = fakes::add_provider(FIELD, "<tt:RuleDescription Name=\"tt:FieldDetector\"/>");
    }
    // The request lives only as long as this function. Tests read the cache after it returns, so
    // cached texts must not point into request memory.
    int create(const char *token, const std::vector<rule_spec> &rules)
    {
        fakes::Request req;
        _tan__CreateRulesResponse response{};
        int result = __tan1__CreateRules(req.soap, rules_request<_tan__CreateRules>(req.soap, token, rules),
                                         &response);
        expect_locked_throughout();
        for (const auto &c : fakes::calls_named("wsanalytics_dbus_create_rules"))
            expect_rule_document(c.extra, "CreateRules");
        return result;
    }
};

// The documents sent, as (provider, token, name) triples.
std::vector<std::tuple<const void *, long long, std::string>> sent()
{
    std::vector<std::tuple<const void *, long long, std::string>> out;
    for (const auto &c : fakes::calls_named("wsanalytics_dbus_create_rules")) {
        std::string doc = c.text(2);
        size_t at = doc.find("Name=\"");
        // The name starts 6 characters after `at` and ends at the next quote. With `at` 10 and the
        // name r1, the closing quote is at 18 and the length is 18 - 10 - 6 = 2.
        out.emplace_back(c.ptr(0), c.num(1), doc.substr(at + 6, doc.find('"', at + 6) - at - 6));
    }
    return out;
}

TEST_F(CreateRulesTest, RulesGoToTheirProvidersAndIntoTheCache)
{
    ASSERT_EQ(SOAP_OK, create("0", {{"r1", LINE, SEGMENTS}, {"r2", FIELD, FIELD3}}));
    EXPECT_TRUE(analytics_faults().empty());

    auto creates = fakes::calls_named("wsanalytics_dbus_create_rules");
    ASSERT_EQ(2u, creates.size());
    EXPECT_EQ(line, creates[0].ptr(0));
    EXPECT_EQ(field, creates[1].ptr(0));
    expect_rule_document(creates[0].text(2), "CreateRules", "r1", LINE);
    expect_rule_document(creates[1].text(2), "CreateRules", "r2", FIELD);
    EXPECT_EQ(SEGMENTS, document_parameters(creates[0].text(2)));

    const ruleconfig *r1 = cached("r1_0");
    const ruleconfig *r2 = cached("r2_0");
    // Stops here if either record is absent, since both are read below.
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(0, r1->token);
    EXPECT_STREQ(LINE, r1->type);
    EXPECT_STREQ(SEGMENTS, r1->parameters);
    EXPECT_STREQ(FIELD3, r2->parameters);

    // The configuration is checked first; per rule: provider, duplicate,
    // parameters text, provider's answer, cache.
    auto names = fakes::call_names();
    std::vector<std::string> expected = {"wssecurity_uh_allowed_access", "ws_conf_get",
                                         "ws_conf_find_grp_by_token"};
    // Each rule runs through all five steps before the next one starts, giving 3 + 2 * 5 = 13
    // calls. This is why a later failure finds the earlier rules already stored.
    for (int i = 0; i < 2; i++)
        expected.insert(expected.end(), {"get_rule_provider", "cache_contains_rule", "extract_string",
                                         "wsanalytics_dbus_create_rules", "add_ruleconfig_to_cache"});
    EXPECT_EQ(expected, names);
    auto conf = fakes::calls_named("ws_conf_get");
    EXPECT_EQ("/etc/ws/onvif/media/media.conf", conf[0].text(0));
    auto grp = fakes::calls_named("ws_conf_find_grp_by_token");
    EXPECT_EQ("WS.ONVIF.Media.VideoAnalytics", grp[0].text(1));
    EXPECT_EQ("0", grp[0].text(2));
}

// Each failure: its fault, what was sent and what the cache holds after.
TEST_F(CreateRulesTest, FailuresRaiseTheirFaultAndLeaveNothingHalfDone)
{
    // A null in `rule` stands for an element left out of the request, and `fault` is the only
    // analytics fault the case may raise.
    struct test_case {
        const char *label;
        const char *token;
        rule_spec rule;
        std::function<void()> setup;
        long long fault;
        size_t creates; // documents sent
        bool undo;      // the provider is asked to delete the rule again
    };
    const std::vector<test_case> cases = {
        {"no configuration", "9", {"r1", LINE, SEGMENTS}, [] {}, ANALYTICS_FAULT_NO_CONFIG, 0, false},
        {"no token", nullptr, {"r1", LINE, SEGMENTS}, [] {}, ANALYTICS_FAULT_NO_CONFIG, 0, false},
        {"no provider", "0", {"r1", "tt:Unknown", SEGMENTS}, [] {}, ANALYTICS_FAULT_NO_PROVIDER, 0, false},
        {"already cached",
         "0",
         {"r1", LINE, SEGMENTS},
         [] {
             fakes::add_cached_rule("r1_0", 0, "r1", LINE, "old");
         },
         ANALYTICS_FAULT_RULE_EXISTS,
         0,
         false},
        {"provider refuses",
         "0",
         {"r1", LINE, SEGMENTS},
         [] {
             // The provider answers 0, so one document was sent but the provider holds no rule and
             // nothing has to be deleted.
             fakes::script_create_results({0});
         },
         ANALYTICS_FAULT_RULE_REJECTED,
         1,
         false},
        {"no parameters element", "0", {"r1", LINE, nullptr}, [] {}, ANALYTICS_FAULT_RULE_REJECTED, 0, false},
        {"no name", "0", {nullptr, LINE, SEGMENTS}, [] {}, ANALYTICS_FAULT_RULE_REJECTED, 0, false},
        {"no type", "0", {"r1", nullptr, SEGMENTS}, [] {}, ANALYTICS_FAULT_RULE_REJECTED, 0, false},
        {"cache refuses",
         "0",
         {"r1", LINE, SEGMENTS},
         [] {
             // Here the provider has accepted the rule before the cache refuses it. Without the
             // delete call, the provider would keep a rule that the cache doesn't know.
             fakes::script_add_to_cache_results({0});
         },
         ANALYTICS_FAULT_RULE_NOT_STORED,
         1,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fakes::reset();
        SetUp();
        c.setup();
        // Taken after the case's setup, because the "already cached" case starts with one entry
        // and must end with one.
        size_t cached_before = g_hash_table_size(rule_hash);
        EXPECT_EQ(SOAP_FAULT, create(c.token, {c.rule}));
        EXPECT_EQ(std::vector<long long>{c.fault}, analytics_faults());
        EXPECT_EQ(c.creates, fakes::calls_named("wsanalytics_dbus_create_rules").size());
        EXPECT_EQ(cached_before, g_hash_table_size(rule_hash));
        auto deletes = fakes::calls_named("wsanalytics_dbus_delete_rules");
        if (c.undo) {
            auto log = fakes::calls();
            ASSERT_EQ(1u, deletes.size());
            EXPECT_EQ(line, deletes[0].ptr(0));
            EXPECT_EQ(0, deletes[0].num(1));
            // Provider, token and one name: only the rule that failed is taken back.
            ASSERT_EQ(3u, deletes[0].args.size());
            EXPECT_EQ("r1", deletes[0].text(2));
            // The delete follows the cache's refusal and comes before the fault, so the rule is
            // already taken back when the fault is raised.
            EXPECT_LT(index_of(log, "add_ruleconfig_to_cache"), index_of(log, "wsanalytics_dbus_delete_rules"));
            EXPECT_LT(index_of(log, "wsanalytics_dbus_delete_rules"),
                      index_of(log, "soap_fault_analytics_service"));
        } else {
            EXPECT_TRUE(deletes.empty());
        }
        // These failures are found before any provider is looked up. Absent parameters are not
        // listed, since the parameters text is read after that lookup.
        if (c.fault == ANALYTICS_FAULT_NO_CONFIG || !c.rule.name || !c.rule.type) {
            EXPECT_TRUE(fakes::calls_named("get_rule_provider").empty());
        }
    }
}

// An empty list still has its configuration checked: "0" succeeds with nothing to do, while "5" is
// a fault.
TEST_F(CreateRulesTest, NoRules)
{
    EXPECT_EQ(SOAP_OK, create("0", {}));
    EXPECT_TRUE(fakes::calls_named("get_rule_provider").empty());
    fakes::clear_calls();
    EXPECT_EQ(SOAP_FAULT, create("5", {}));
    EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_NO_CONFIG}, analytics_faults());
    EXPECT_EQ(0u, g_hash_table_size(rule_hash));
}

TEST_F(CreateRulesTest, TokenIsStoredByItsValue)
{
    ASSERT_EQ(SOAP_OK, create("007", {{"r1", LINE, SEGMENTS}}));
    auto creates = fakes::calls_named("wsanalytics_dbus_create_rules");
    ASSERT_EQ(1u, creates.size());
    // The configuration is found by its text "007", but the provider gets the number 7 and the
    // cache key becomes r1_7.
    EXPECT_EQ(7, creates[0].num(1));
    const ruleconfig *r = cached("r1_7");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(7, r->token);
    // The same rule under the plain form of the token is a duplicate.
    fakes::set_conf_tokens({"7"});
    // "7" has the same value as "007" and so leads to the same key, r1_7.
    EXPECT_EQ(SOAP_FAULT, create("7", {{"r1", LINE, SEGMENTS}}));
    EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_EXISTS}, analytics_faults());
}

// A configuration whose token is not a whole 32-bit decimal number exists,
// but rules are keyed and sent by the token's value: none can be created
// there (and none lands in configuration 0).
TEST_F(CreateRulesTest, ConfigurationWhoseTokenIsNotANumberHoldsNoRules)
{
    // The first has no digits, the second has a character after its number, and the third is
    // larger than 2147483647, the highest signed 32-bit value.
    for (const char *token : {"bogus", "1x", "99999999999"}) {
        SCOPED_TRACE(token);
        fakes::reset();
        SetUp();
        fakes::set_conf_tokens({token});
        // Without rules the token's value isn't needed, so the existing configuration is enough
        // for success.
        EXPECT_EQ(SOAP_OK, create(token, {}));
        EXPECT_EQ(SOAP_FAULT, create(token, {{"r1", LINE, SEGMENTS}}));
        auto generic = fakes::calls_named("soap_fault_generic");
        ASSERT_EQ(1u, generic.size());
        EXPECT_EQ(GENERIC_FAULT_WITH_REASON, generic[0].num(1));
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_create_rules").empty());
        EXPECT_EQ(0u, g_hash_table_size(rule_hash));
    }
}

TEST_F(CreateRulesTest, LaterRuleFailingKeepsTheEarlierOnes)
{
    // `kept` lists the cache keys that must remain, and its size must equal that of the whole
    // cache.
    struct test_case {
        const char *label;
        std::vector<rule_spec> rules;
        std::function<void()> setup;
        long long fault;
        std::vector<const char *> kept;
    };
    const std::vector<test_case> cases = {
        {"same name twice",
         {{"r1", LINE, SEGMENTS}, {"r1", FIELD, FIELD3}},
         [] {},
         ANALYTICS_FAULT_RULE_EXISTS,
         {"r1_0"}},
        {"provider looked up before the duplicate check",
         {{"r1", LINE, SEGMENTS}, {"r1", "tt:Unknown", SEGMENTS}},
         [] {},
         ANALYTICS_FAULT_NO_PROVIDER,
         {"r1_0"}},
        {"third refused",
         {{"r1", LINE, SEGMENTS}, {"r2", FIELD, FIELD3}, {"r3", LINE, SEGMENTS}},
         [] {
             // The first two rules are accepted and the third refused, so the failure comes after
             // two complete rules.
             fakes::script_create_results({1, 1, 0});
         },
         ANALYTICS_FAULT_RULE_REJECTED,
         {"r1_0", "r2_0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fakes::reset();
        SetUp();
        c.setup();
        EXPECT_EQ(SOAP_FAULT, create("0", c.rules));
        EXPECT_EQ(std::vector<long long>{c.fault}, analytics_faults());
        EXPECT_EQ(c.kept.size(), g_hash_table_size(rule_hash));
        for (const char *key : c.kept)
            EXPECT_NE(nullptr, cached(key)) << key;
        // Earlier rules are not rolled back: the request ends in a fault, yet their providers are
        // never asked to delete them.
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_delete_rules").empty());
    }
}

// Unlike the other failures, this one doesn't end the request: the rule after it is still created
// and the result is SOAP_OK.
TEST_F(CreateRulesTest, RuleThatDoesNotSerializeIsLoggedAndSkipped)
{
    fakes::LogCapture log;
    failing_serializer failing({"bad"});
    ASSERT_EQ(SOAP_OK, create("0", {{"r1", LINE, SEGMENTS}, {"bad", LINE, SEGMENTS}, {"r2", FIELD, FIELD3}}));
    auto s = sent();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("r1", std::get<2>(s[0]));
    EXPECT_EQ("r2", std::get<2>(s[1]));
    EXPECT_EQ(nullptr, cached("bad_0"));
    EXPECT_EQ(2u, g_hash_table_size(rule_hash));
    // Nothing of the skipped rule reached the library.
    for (const auto &c : fakes::calls_named("get_rule_provider"))
        EXPECT_NE("bad", c.text(0));
    int warnings = 0;
    // The text must match exactly, with its newline, and the entry must carry no log domain.
    for (const auto &e : log.entries())
        if (e.message == "Failed to serialize rule bad\n" && !e.has_domain)
            warnings++;
    EXPECT_EQ(1, warnings);
}

// Empty parameters differ from absent ones, which are rejected: the element is sent with no
// content and the cache holds an empty text, not null.
TEST_F(CreateRulesTest, EmptyParametersAreAValidRule)
{
    ASSERT_EQ(SOAP_OK, create("0", {{"r1", LINE, ""}}));
    auto creates = fakes::calls_named("wsanalytics_dbus_create_rules");
    ASSERT_EQ(1u, creates.size());
    EXPECT_NE(std::string::npos, creates[0].text(2).find("<tt:Parameters></tt:Parameters>"))
        << creates[0].text(2);
    const ruleconfig *r = cached("r1_0");
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("", r->parameters);
}

} // namespace
