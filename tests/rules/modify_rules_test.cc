// ModifyRules: every rule must be cached before any is sent.
#include "rules_test_util.h"

#include <functional>

namespace {

using namespace rules_test;

// Differs from the short "old" texts in the fixture, so a changed rule is told from an untouched
// one by plain comparison.
constexpr const char *NEW_SEGMENTS = "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-1\" y=\"1\"/>"
                                     "<tt:Point x=\"1\" y=\"-1\"/></tt:Polyline></tt:ElementItem>";

// The LINE provider serves r1 and r3 and the FIELD provider serves r2, so a request in the order
// r1, r2, r3 can fail in the middle with a rule on either side to show what was kept.
class ModifyRulesTest : public fakes::Test {
protected:
    rule_provider *line = nullptr;
    rule_provider *field = nullptr;
    void SetUp() override
    {
        fakes::Test::SetUp();
        line = fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        field = fakes::add_provider(FIELD, "<tt:RuleDescription Name=\"tt:FieldDetector\"/>");
        fakes::add_cached_rule("r1_0", 0, "r1", LINE, "old1");
        fakes::add_cached_rule("r2_0", 0, "r2", FIELD, "old2");
        fakes::add_cached_rule("r3_0", 0, "r3", LINE, "old3");
        fakes::clear_calls();
    }
    // Sends one ModifyRules request and returns its SOAP result. It also checks the lock and the
    // form of each document a provider received, so the tests themselves need to check just what
    // is special to them.
    int modify(const char *token, const std::vector<rule_spec> &rules)
    {
        fakes::Request req;
        _tan__ModifyRulesResponse response{};
        int result = __tan1__ModifyRules(req.soap, rules_request<_tan__ModifyRules>(req.soap, token, rules),
                                         &response);
        expect_locked_throughout();
        for (const auto &c : fakes::calls_named("wsanalytics_dbus_modify_rules")) {
            EXPECT_FALSE(c.is_null(2)) << "a provider was handed no document";
            // The EXPECT above reports a null document but does not stop, so the text is read only
            // when there is one.
            if (!c.is_null(2)) {
                expect_rule_document(c.text(2), "ModifyRules");
            }
        }
        return result;
    }
    // A missing rule gives a marker text, so tests can compare without first checking for null,
    // also when there is no cache at all.
    static std::string params(const char *key) { return cached(key) ? cached(key)->parameters : "<gone>"; }
};

TEST_F(ModifyRulesTest, ChangesGoToTheProvidersAndIntoTheCache)
{
    // The empty text for r2 is a real value: it replaces old2 in the cache. A null text is another
    // matter and is refused, as the last case of FailuresRaiseTheirFault shows.
    ASSERT_EQ(SOAP_OK, modify("0", {{"r1", LINE, NEW_SEGMENTS}, {"r2", FIELD, ""}}));
    EXPECT_TRUE(analytics_faults().empty());
    auto mods = fakes::calls_named("wsanalytics_dbus_modify_rules");
    ASSERT_EQ(2u, mods.size());
    // Providers are called in the order of the request, one call per rule.
    EXPECT_EQ(line, mods[0].ptr(0));
    EXPECT_EQ(0, mods[0].num(1));
    expect_rule_document(mods[0].text(2), "ModifyRules", "r1", LINE);
    EXPECT_EQ(NEW_SEGMENTS, document_parameters(mods[0].text(2)));
    EXPECT_EQ(field, mods[1].ptr(0));
    EXPECT_EQ(NEW_SEGMENTS, params("r1_0"));
    EXPECT_EQ("", params("r2_0"));
    EXPECT_EQ("old3", params("r3_0"));
    // The whole request is checked against the cache before the first change.
    auto log = fakes::calls();
    EXPECT_LT(index_of(log, "get_rule_provider"), index_of(log, "wsanalytics_dbus_modify_rules"));
    // The cache alone decides whether a rule exists; the configuration is not looked up.
    EXPECT_TRUE(fakes::calls_named("ws_conf_find_grp_by_token").empty());
}

TEST_F(ModifyRulesTest, FailuresRaiseTheirFault)
{
    // One failing request, with its fault and the state it leaves behind. Rules ahead of the
    // failing one may already be changed, so the number sent and the three parameter texts are
    // given case by case.
    struct test_case {
        const char *label;
        std::vector<rule_spec> rules;
        std::function<void()> setup;
        long long fault;
        size_t sent;                         // documents sent
        std::vector<std::string> parameters; // of r1, r2, r3 afterwards
    };
    const std::vector<std::string> untouched = {"old1", "old2", "old3"};
    const std::vector<test_case> cases = {
        {"cached then uncached",
         {{"r1", LINE, NEW_SEGMENTS}, {"x", LINE, NEW_SEGMENTS}},
         [] {},
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         0,
         untouched},
        {"uncached then cached",
         {{"x", LINE, NEW_SEGMENTS}, {"r1", LINE, NEW_SEGMENTS}},
         [] {},
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         0,
         untouched},
        {"no cache",
         {{"r1", LINE, NEW_SEGMENTS}},
         [] {
             // Without a table the three rules read as the marker text, which is why this case
             // does not expect the old values.
             fakes::set_rule_hash_null();
         },
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         0,
         {"<gone>", "<gone>", "<gone>"}},
        {"no name",
         {{"r1", LINE, NEW_SEGMENTS}, {nullptr, LINE, NEW_SEGMENTS}},
         [] {},
         ANALYTICS_FAULT_RULE_REJECTED,
         0,
         untouched},
        {"no type", {{"r1", nullptr, NEW_SEGMENTS}}, [] {}, ANALYTICS_FAULT_RULE_REJECTED, 0, untouched},
        {"no provider for the second",
         {{"r1", LINE, NEW_SEGMENTS}, {"r2", "tt:Gone", NEW_SEGMENTS}},
         [] {},
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         1,
         {NEW_SEGMENTS, "old2", "old3"}},
        {"provider refuses the second of three",
         {{"r1", LINE, NEW_SEGMENTS}, {"r2", FIELD, NEW_SEGMENTS}, {"r3", LINE, NEW_SEGMENTS}},
         [] {
             // The first call succeeds and the second is refused. Two documents were therefore
             // sent, but only r1 changes in the cache, and r3 is not reached.
             fakes::script_modify_results({1, 0});
         },
         ANALYTICS_FAULT_RULE_REJECTED,
         2,
         {NEW_SEGMENTS, "old2", "old3"}},
        {"no parameters element", {{"r1", LINE, nullptr}}, [] {}, ANALYTICS_FAULT_RULE_REJECTED, 0, untouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a fresh fixture, since an earlier one may have changed r1 or
        // dropped the cache.
        fakes::reset();
        SetUp();
        c.setup();
        EXPECT_EQ(SOAP_FAULT, modify("0", c.rules));
        rule_document_put = soap_put_tt__Config;
        EXPECT_EQ(std::vector<long long>{c.fault}, analytics_faults());
        EXPECT_EQ(c.sent, fakes::calls_named("wsanalytics_dbus_modify_rules").size());
        EXPECT_EQ(c.parameters, (std::vector<std::string>{params("r1_0"), params("r2_0"), params("r3_0")}));
        // When nothing was sent and the rule was not found, the request failed on the cache check,
        // which comes before the first provider lookup. Rejected requests are left out of this
        // check.
        if (c.sent == 0 && c.fault != ANALYTICS_FAULT_RULE_REJECTED) {
            EXPECT_TRUE(fakes::calls_named("get_rule_provider").empty());
        }
    }
}

TEST_F(ModifyRulesTest, RuleThatLeftTheCacheMidwayIsNotSent)
{
    // The rule leaves the cache after the existence pass: its provider is not
    // asked to make a change the cache could not take.
    struct dropper {
        // Has the signature of soap_put_tt__Config so that it can stand in its place. It runs
        // while the rule's document is being written, which falls between the existence check and
        // the send.
        static int put(struct soap *s, const struct tt__Config *r, const char *tag, const char *type)
        {
            // After dropping the rule it still writes a proper document, so the fault can only
            // come from the missing rule and not from a failed serialization.
            g_hash_table_remove(rule_hash, "r1_0");
            return soap_put_tt__Config(s, r, tag, type);
        }
    };
    rule_document_put = dropper::put;
    EXPECT_EQ(SOAP_FAULT, modify("0", {{"r1", LINE, NEW_SEGMENTS}}));
    // The hook is global and must be put back, or later tests would lose r1_0 as well.
    rule_document_put = soap_put_tt__Config;
    EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_NOT_FOUND}, analytics_faults());
    EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_modify_rules").empty());
}

TEST_F(ModifyRulesTest, RuleWithoutDocumentIsRefusedUnsent)
{
    fakes::LogCapture log;
    // Makes the document of r2 fail while r1 and r3 would still serialize. It has to stay in scope
    // during the request below.
    failing_serializer failing({"r2"});
    EXPECT_EQ(SOAP_FAULT,
              modify("0", {{"r1", LINE, NEW_SEGMENTS}, {"r2", FIELD, NEW_SEGMENTS}, {"r3", LINE, NEW_SEGMENTS}}));
    EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_REJECTED}, analytics_faults());
    // Only r1 was sent: the request stops at r2, so r3 keeps its old parameters although nothing
    // is wrong with it.
    EXPECT_EQ(1u, fakes::calls_named("wsanalytics_dbus_modify_rules").size());
    EXPECT_EQ(NEW_SEGMENTS, params("r1_0"));
    EXPECT_EQ("old2", params("r2_0"));
    EXPECT_EQ("old3", params("r3_0"));
    int warnings = 0;
    // Counts just this message, each match adding one, so other log entries do not disturb the
    // test.
    for (const auto &e : log.entries())
        warnings += e.message == "Failed to serialize rule r2\n";
    EXPECT_EQ(1, warnings);
}

TEST_F(ModifyRulesTest, NoRulesAnswersOkWhateverTheToken)
{
    // An empty request has no rule to look up, so neither a malformed token nor an absent one
    // raises a fault.
    for (const char *token : {"0", "nope", static_cast<const char *>(nullptr)}) {
        fakes::clear_calls();
        EXPECT_EQ(SOAP_OK, modify(token, {}));
        EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_modify_rules").empty());
        EXPECT_TRUE(analytics_faults().empty());
    }
}

TEST_F(ModifyRulesTest, SameRuleTwiceKeepsTheSecond)
{
    // The two entries are not merged. Each is sent as its own document in request order, and the
    // later one overwrites the parameters the first had put in the cache.
    ASSERT_EQ(SOAP_OK, modify("0", {{"r1", LINE, SEGMENTS}, {"r1", LINE, NEW_SEGMENTS}}));
    auto mods = fakes::calls_named("wsanalytics_dbus_modify_rules");
    ASSERT_EQ(2u, mods.size());
    EXPECT_EQ(SEGMENTS, document_parameters(mods[0].text(2)));
    EXPECT_EQ(NEW_SEGMENTS, document_parameters(mods[1].text(2)));
    EXPECT_EQ(NEW_SEGMENTS, params("r1_0"));
}

// A new Type moves a rule only within its provider application: the cache
// then takes the new type with the new parameters. Towards another provider
// it is refused before any provider is asked (a rule must never end up at
// two); towards no provider the rule is not found.
TEST_F(ModifyRulesTest, NewTypeStaysWithTheProviderOfTheCachedType)
{
    struct test_case {
        const char *label;
        const char *bus_of_field; // application serving tt:FieldDetector; null: none
        bool line_gone;           // the cached type's provider has left
        int result;
        // A negative value stands for no fault, and the check below then expects an empty list.
        long long fault;
        // Used as a flag: when it is set, both r3 and r1 reach a provider, so two calls are
        // expected and not one.
        size_t sent;
        const char *type_after;
        std::string params_after;
    };
    // The LINE provider is added without naming its application. For these cases ":1.0" counts as
    // the same one and ":1.9" as another.
    const std::vector<test_case> cases = {
        {"same application", ":1.0", false, SOAP_OK, -1, 1, FIELD, FIELD3},
        {"another application", ":1.9", false, SOAP_FAULT, ANALYTICS_FAULT_RULE_REJECTED, 0, LINE, "old1"},
        {"cached type's provider gone", ":1.0", true, SOAP_FAULT, ANALYTICS_FAULT_RULE_REJECTED, 0, LINE, "old1"},
        {"no provider for the new type", nullptr, false, SOAP_FAULT, ANALYTICS_FAULT_RULE_NOT_FOUND, 0, LINE,
         "old1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp is not called here, because it would register a FIELD provider of its own and each
        // case needs to choose that one, or none.
        fakes::reset();
        line = fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        if (c.bus_of_field)
            field = fakes::add_provider(FIELD, "<tt:RuleDescription Name=\"tt:FieldDetector\"/>", nullptr,
                                        nullptr, nullptr, c.bus_of_field);
        if (c.line_gone)
            fakes::remove_provider(LINE);
        fakes::add_cached_rule("r1_0", 0, "r1", LINE, "old1");
        fakes::add_cached_rule("r3_0", 0, "r3", LINE, "old3");
        fakes::clear_calls();
        // r3 first: a refusal leaves it unchanged too.
        EXPECT_EQ(c.result, modify("0", {{"r3", LINE, NEW_SEGMENTS}, {"r1", FIELD, FIELD3}}));
        EXPECT_EQ(c.fault < 0 ? std::vector<long long>{} : std::vector<long long>{c.fault}, analytics_faults());
        auto mods = fakes::calls_named("wsanalytics_dbus_modify_rules");
        // In the rule not found case the calls and r3 are left unchecked: r3 comes first and has a
        // provider, so it may be sent before r1 turns out to have none.
        if (c.fault != ANALYTICS_FAULT_RULE_NOT_FOUND) {
            EXPECT_EQ(c.sent ? 2u : 0u, mods.size());
            if (c.sent) {
                EXPECT_EQ(field, mods[1].ptr(0));
            }
            EXPECT_EQ(c.sent ? NEW_SEGMENTS : "old3", params("r3_0"));
        }
        // The type and the parameters change together or not at all: FIELD with FIELD3 on success,
        // LINE with old1 otherwise.
        EXPECT_STREQ(c.type_after, cached("r1_0")->type);
        EXPECT_EQ(c.params_after, params("r1_0"));
    }
}

// A token that is not a whole 32-bit decimal number names no rule: nothing
// of configuration 0 (or any other) changes.
TEST_F(ModifyRulesTest, TokenThatIsNotANumberFindsNoRule)
{
    fakes::add_cached_rule("r1_1", 1, "r1", LINE, "one");
    fakes::add_cached_rule("r1_7", 7, "r1", LINE, "seven");
    // Each token with the key of the one rule it must change, or null when it names none.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"bogus", nullptr},       {"", nullptr},   {"1x", nullptr}, {"x1", nullptr}, {"0x1", nullptr},
        {"99999999999", nullptr}, {"1 ", nullptr}, {"+1", "r1_1"},  {" 1", "r1_1"},  {"007", "r1_7"},
        {"-0", "r1_0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("token '") + c.first + "'");
        fakes::reset();
        SetUp();
        // The same name under three configurations, so a token read as the wrong number shows up
        // as a change to the wrong rule.
        fakes::add_cached_rule("r1_1", 1, "r1", LINE, "one");
        fakes::add_cached_rule("r1_7", 7, "r1", LINE, "seven");
        fakes::clear_calls();
        int result = modify(c.first, {{"r1", LINE, NEW_SEGMENTS}});
        // Compares two truths for each key: that it is the expected one, and that it changed. For
        // " 1" both hold for r1_1 and neither for r1_0 and r1_7; for "bogus" no key may change.
        for (const char *key : {"r1_0", "r1_1", "r1_7"})
            EXPECT_EQ(c.second && !strcmp(c.second, key), params(key) == NEW_SEGMENTS) << key;
        if (c.second) {
            EXPECT_EQ(SOAP_OK, result);
        } else {
            EXPECT_EQ(SOAP_FAULT, result);
            EXPECT_EQ(std::vector<long long>{ANALYTICS_FAULT_RULE_NOT_FOUND}, analytics_faults());
            EXPECT_TRUE(fakes::calls_named("wsanalytics_dbus_modify_rules").empty());
        }
    }
}

// A rule created under "07" is the same rule for every operation whichever
// way the token is written.
TEST_F(ModifyRulesTest, RuleCreatedUnderLeadingZeroTokenIsFoundEverywhere)
{
    // The rule is always created under "07". The later requests write the token once the same way
    // and once as "7".
    for (const char *later : {"07", "7"}) {
        SCOPED_TRACE(later);
        fakes::reset();
        SetUp();
        // CreateRules is given a configuration that bears the token in the same spelling as the
        // request.
        fakes::set_conf_tokens({"07"});
        {
            // The inner scope ends the create request before the next one starts, so the later
            // steps depend on the cache and not on that request's memory.
            fakes::Request req;
            _tan__CreateRulesResponse response{};
            ASSERT_EQ(SOAP_OK,
                      __tan1__CreateRules(
                          req.soap, rules_request<_tan__CreateRules>(req.soap, "07", {{"z", LINE, SEGMENTS}}),
                          &response));
        }
        EXPECT_EQ(SOAP_OK, modify(later, {{"z", LINE, NEW_SEGMENTS}}));
        // The key comes from the number 7, whichever spelling was sent.
        EXPECT_EQ(NEW_SEGMENTS, params("z_7"));
        fakes::Request req;
        _tan__DeleteRulesResponse response{};
        EXPECT_EQ(SOAP_OK, __tan1__DeleteRules(req.soap, delete_request(req.soap, later, {"z"}), &response));
        EXPECT_EQ(nullptr, cached("z_7"));
        EXPECT_EQ(1u, fakes::calls_named("wsanalytics_dbus_delete_rules").size());
        // Covers the create, modify and delete requests of this round together.
        EXPECT_TRUE(analytics_faults().empty());
    }
}

} // namespace
