// A caller the host refuses changes nothing and never waits for the lock.
#include "rules_test_util.h"

#include <functional>

namespace {

using namespace rules_test;

// Runs the four rule operations for a caller the host refuses and checks that each one stops at
// the access check. Each table entry pairs the operation name that the check must receive with a
// lambda that builds the request and makes the call. The cache is seeded once and shared by all
// entries, so a change made by one operation would show in that entry's checks.
class RefusedCallerTest : public fakes::Test {};

TEST_F(RefusedCallerTest, GetsNotAuthorizedAndNothingElse)
{
    fakes::set_conf_tokens({"0"});
    fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
    fakes::add_cached_rule("r1_0", 0, "r1", LINE, "old");
    const std::vector<std::pair<const char *, std::function<int(struct soap *)>>> ops = {
        {"tan:CreateRules",
         [](struct soap *s) {
             _tan__CreateRulesResponse out{};
             return __tan1__CreateRules(s, rules_request<_tan__CreateRules>(s, "0", {{"r2", LINE, SEGMENTS}}),
                                        &out);
         }},
        {"tan:ModifyRules",
         [](struct soap *s) {
             _tan__ModifyRulesResponse out{};
             return __tan1__ModifyRules(s, rules_request<_tan__ModifyRules>(s, "0", {{"r1", LINE, SEGMENTS}}),
                                        &out);
         }},
        {"tan:DeleteRules",
         [](struct soap *s) {
             _tan__DeleteRulesResponse out{};
             return __tan1__DeleteRules(s, delete_request(s, "0", {"r1"}), &out);
         }},
        {"tan:GetRules",
         [](struct soap *s) {
             _tan__GetRules in{};
             in.ConfigurationToken = xsoap_strdup(s, "0");
             _tan__GetRulesResponse out{};
             int r = __tan1__GetRules(s, &in, &out);
             EXPECT_EQ(0, out.__sizeRule);
             return r;
         }},
    };
    for (const auto &op : ops) {
        SCOPED_TRACE(op.first);
        fakes::clear_calls();
        fakes::set_access_result(0);
        fakes::Request req;
        // Starts at a value that is not SOAP_FAULT, so a call that never ran fails the check
        // below.
        int result = -1;
        EXPECT_TRUE(fakes::runs_without_cache_mutex([&] {
            result = op.second(req.soap);
        }));
        EXPECT_EQ(SOAP_FAULT, result);
        // The whole log must be these two calls, which rules out any logged configuration or
        // provider lookup.
        EXPECT_EQ((std::vector<std::string>{"wssecurity_uh_allowed_access", "soap_fault_generic"}),
                  fakes::call_names());
        auto access = fakes::calls_named("wssecurity_uh_allowed_access");
        EXPECT_EQ(op.first, access[0].text(1));
        EXPECT_EQ(GENERIC_FAULT_NOT_AUTHORIZED, fakes::calls_named("soap_fault_generic")[0].num(1));
        // A create that went through would leave two entries, a delete none, and a modify would
        // replace "old".
        EXPECT_EQ(1u, g_hash_table_size(rule_hash));
        EXPECT_STREQ("old", cached("r1_0")->parameters);
    }
}

} // namespace
