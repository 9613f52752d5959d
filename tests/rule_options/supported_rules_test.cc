// GetSupportedRules against the fakes.
#include "fakes.h"

namespace {

// Calls __tan1__GetSupportedRules for a token and checks the answer, the calls the fakes logged
// and the state of the cache lock. Tests register providers with descriptions as raw XML, run the
// operation through `call`, then read the response from `out`. The answer must repeat those texts
// unchanged and in order. A known configuration without providers gives success with no record,
// while an unknown one gives a fault before the providers are walked.
const char kLine[] = "<tt:RuleDescription Name=\"tt:LineDetector\"><tt:Parameters/></tt:RuleDescription>";
const char kField[] = "<tt:RuleDescription Name=\"tt:FieldDetector\"><tt:Parameters/></tt:RuleDescription>";
const char kCell[] = "<tt:RuleDescription Name=\"tt:CellMotionDetector\"><tt:Parameters/></tt:RuleDescription>";

class SupportedRules : public fakes::Test {
protected:
    // Clears `out` first, so a record left by the previous token can't satisfy a check. All calls
    // in one test share the soap context of `req`.
    int call(const char *token)
    {
        in.ConfigurationToken = const_cast<char *>(token);
        out = {};
        return __tan1__GetSupportedRules(req.soap, &in, &out);
    }
    fakes::Request req;
    _tan__GetSupportedRules in{};
    _tan__GetSupportedRulesResponse out{};
};

TEST_F(SupportedRules, OneRecordWithEveryDescriptionInWalkOrder)
{
    fakes::set_conf_tokens({"0", "1"});
    // Walk order is the order of registration, not the order of the keys.
    fakes::add_provider("tt:LineDetector", kLine);
    // Sorted by key the order would be Cell, Field, Line, so an answer in key order would differ
    // at every position.
    fakes::add_provider("tt:CellMotionDetector", kCell);
    fakes::add_provider("tt:FieldDetector", kField);
    // Holds the XML for token "0", which token "1" must reproduce: the answer doesn't depend on
    // which known configuration is named.
    std::string first;
    for (const char *token : {"0", "1"}) {
        SCOPED_TRACE(token);
        fakes::clear_calls();
        ASSERT_EQ(SOAP_OK, call(token));
        ASSERT_NE(nullptr, out.SupportedRules);
        const tt__SupportedRules &r = *out.SupportedRules;
        ASSERT_EQ(3, r.__sizeRuleDescription);
        EXPECT_STREQ(kLine, r.__RuleDescription[0]);
        EXPECT_STREQ(kCell, r.__RuleDescription[1]);
        EXPECT_STREQ(kField, r.__RuleDescription[2]);
        EXPECT_EQ(0, r.__sizeRuleContentSchemaLocation);
        EXPECT_EQ(nullptr, r.RuleContentSchemaLocation);
        EXPECT_EQ(nullptr, r.__Extension);
        EXPECT_EQ(nullptr, r.Limit);

        // Configuration test first and without the lock; the walk under it.
        std::vector<fakes::Call> log = fakes::calls();
        // Stops the test on any other count, because the checks below index entries 1 to 3.
        ASSERT_EQ(4u, log.size()) << ::testing::PrintToString(log);
        EXPECT_EQ("ws_conf_get", log[1].name);
        EXPECT_EQ("/etc/ws/onvif/media/media.conf", log[1].text(0));
        EXPECT_EQ("ws_conf_exists_token", log[2].name);
        EXPECT_EQ(fakes::conf_handle(), log[2].ptr(0));
        EXPECT_EQ("WS.ONVIF.Media.VideoAnalytics", log[2].text(1));
        EXPECT_EQ(token, log[2].text(2));
        EXPECT_FALSE(log[2].lock_held);
        EXPECT_EQ("get_foreach_provider", log[3].name);
        EXPECT_TRUE(log[3].lock_held);
        EXPECT_FALSE(fakes::cache_mutex_held());

        // The answer is request memory: it outlives the providers.
        fakes::remove_provider("tt:LineDetector");
        std::string xml = fakes::to_xml(&out, soap_serialize__tan__GetSupportedRulesResponse,
                                        soap_put__tan__GetSupportedRulesResponse,
                                        "tan:GetSupportedRulesResponse");
        // Rebuilds the registration order for the next token. Adding Line gives Cell, Field, Line;
        // removing Cell and Field and adding them again gives Line, Cell, Field.
        fakes::add_provider("tt:LineDetector", kLine);
        fakes::remove_provider("tt:CellMotionDetector");
        fakes::remove_provider("tt:FieldDetector");
        fakes::add_provider("tt:CellMotionDetector", kCell);
        fakes::add_provider("tt:FieldDetector", kField);
        EXPECT_EQ((std::vector<std::string>{"tt:LineDetector", "tt:CellMotionDetector", "tt:FieldDetector"}),
                  fakes::xpath(xml, "/tan:GetSupportedRulesResponse/tan:SupportedRules/tt:RuleDescription/@Name"))
            << xml;
        // Counts every child element, so anything beside the three descriptions would show.
        EXPECT_EQ(3u, fakes::xpath_count(xml, "/tan:GetSupportedRulesResponse/tan:SupportedRules/*"));
        if (first.empty())
            first = xml;
        else
            EXPECT_EQ(first, xml);
    }
}

// Having no provider is a success, and the record pointer stays null instead of pointing at a
// record of size 0.
TEST_F(SupportedRules, NoProviderGivesNoRecord)
{
    fakes::set_conf_tokens({"0"});
    ASSERT_EQ(SOAP_OK, call("0"));
    EXPECT_EQ(nullptr, out.SupportedRules);
    EXPECT_TRUE(fakes::calls_named("soap_fault_analytics_service").empty());
    EXPECT_FALSE(fakes::cache_mutex_held());
}

TEST_F(SupportedRules, UnknownConfigurationGetsNoConfigWithoutTheLock)
{
    fakes::set_conf_tokens({"0", "1"});
    // The second pass repeats the tokens with a provider present: the fault depends on the
    // configuration alone.
    for (bool providers : {false, true}) {
        if (providers)
            fakes::add_provider("tt:LineDetector", kLine);
        // Tokens are compared as texts: "00" and " 0" name no configuration.
        for (const char *token : {"2", "00", " 0", ""}) {
            SCOPED_TRACE(std::string(providers ? "providers, " : "no provider, ") + "token '" + token + "'");
            fakes::clear_calls();
            int result = 0;
            EXPECT_TRUE(fakes::runs_without_cache_mutex([&] {
                result = call(token);
            }));
            EXPECT_EQ(SOAP_FAULT, result);
            EXPECT_EQ(nullptr, out.SupportedRules);
            std::vector<fakes::Call> faults = fakes::calls_named("soap_fault_analytics_service");
            ASSERT_EQ(1u, faults.size());
            EXPECT_EQ(ANALYTICS_FAULT_NO_CONFIG, faults[0].num(1));
            EXPECT_TRUE(faults[0].is_null(2));
            EXPECT_TRUE(fakes::calls_named("get_foreach_provider").empty());
            // Nothing may be logged after the fault, so the operation ends there.
            EXPECT_EQ("soap_fault_analytics_service", fakes::call_names().back());
        }
    }
}

} // namespace
