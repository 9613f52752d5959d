// GetRuleOptions against the fakes.
#include "fakes.h"

#include <cstring>

namespace {

// Names come in list order, so the comparisons fix the order too. A null element gives an empty
// list, a null name an empty string.
std::vector<std::string> attribute_names(const soap_dom_element *e)
{
    std::vector<std::string> names;
    for (const soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        names.emplace_back(a->name ? a->name : "");
    return names;
}

// Requests run against configurations "0" and "1"; another token, such as "9", is unknown. A test
// may use call() more than once on the one gSOAP context, so an error left on it can be looked at
// after the call returns.
class RuleOptions : public fakes::Test {
protected:
    void SetUp() override
    {
        fakes::Test::SetUp();
        fakes::set_conf_tokens({"0", "1"});
    }
    int call(const char *rule_type, const char *token = "0")
    {
        in.RuleType = const_cast<char *>(rule_type);
        in.ConfigurationToken = const_cast<char *>(token);
        // Cleared so that nothing from an earlier call in a loop can pass for this call's answer.
        out = {};
        return __tan1__GetRuleOptions(req.soap, &in, &out);
    }
    std::string xml()
    {
        return fakes::to_xml(&out, soap_serialize__tan__GetRuleOptionsResponse,
                             soap_put__tan__GetRuleOptionsResponse, "tan:GetRuleOptionsResponse");
    }
    fakes::Request req;
    _tan__GetRuleOptions in{};
    _tan__GetRuleOptionsResponse out{};
};

TEST_F(RuleOptions, OnlyTheRootsOwnPrefixDeclarationsAreDropped)
{
    // In the first case xmlns:tt and xmlns:x go from the root and Mode stays, while the child
    // keeps its xmlns:y. In the second the root's xmlns stays, for it declares no prefix. In the
    // third the declaration stands between two attributes, which must both survive its removal,
    // and a second top-level element follows.
    struct Case {
        const char *options;
        std::vector<std::string> root_attributes;
        std::vector<std::string> child_attributes;
    } cases[] = {
        {"<tt:Options xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:x=\"urn:x\" Mode=\"fast\">"
         "<tt:Item xmlns:y=\"urn:y\" Name=\"a\"/></tt:Options>",
         {"Mode"},
         {"xmlns:y", "Name"}},
        // gSOAP lists a default namespace declaration after the other attributes.
        {"<Options xmlns=\"urn:d\" Mode=\"fast\"><Item Name=\"a\"/></Options>", {"Mode", "xmlns"}, {"Name"}},
        {"<Options Mode=\"fast\" xmlns:x=\"urn:x\" Level=\"2\"><Item/></Options><Second xmlns:z=\"urn:z\"/>",
         {"Mode", "Level"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        fakes::reset();
        fakes::set_conf_tokens({"0"});
        fakes::add_provider("tt:LineDetector", "<tt:RuleDescription Name=\"tt:LineDetector\"/>", c.options, "N",
                            "T");
        ASSERT_EQ(SOAP_OK, call("tt:LineDetector"));
        ASSERT_EQ(1, out.__sizeRuleOptions);
        const soap_dom_element &root = out.RuleOptions[0].__any;
        EXPECT_EQ(c.root_attributes, attribute_names(&root));
        ASSERT_NE(nullptr, root.elts);
        EXPECT_EQ(c.child_attributes, attribute_names(root.elts));
        EXPECT_EQ(nullptr, root.elts->next) << "only the first element is read";
        // Counted in the serialised text, so the kept attribute is seen to reach the output, not
        // just the element tree.
        EXPECT_EQ(1u, fakes::xpath_count(xml(), "/tan:GetRuleOptionsResponse/tan:RuleOptions/*[@Mode='fast']"));
    }
}

TEST_F(RuleOptions, NameTypeAndRuleTypeComeFromTheProvider)
{
    fakes::add_provider("tt:LineDetector", "<tt:RuleDescription Name=\"tt:LineDetector\"/>",
                        "<tt:Segments Min=\"2\" Max=\"10\"/>", "Segments", "tt:Polyline");
    // The log is read by index below, so it must start at the request.
    fakes::clear_calls();
    ASSERT_EQ(SOAP_OK, call("tt:LineDetector", "1"));
    ASSERT_EQ(1, out.__sizeRuleOptions);
    const tan__ConfigOptions &o = out.RuleOptions[0];
    EXPECT_STREQ("Segments", o.Name);
    EXPECT_STREQ("tt:Polyline", o.Type);
    // The rule type the options apply to, not the options' type.
    EXPECT_STREQ("tt:LineDetector", o.RuleType);
    EXPECT_EQ(nullptr, o.AnalyticsModule);
    EXPECT_STREQ("tt:Segments", o.__any.name);
    // Compared as whole values, not bit by bit, so a flag the service leaves changed on the
    // context shows.
    EXPECT_EQ(0x2000000, (int)req.soap->mode);
    EXPECT_EQ(0x2000000, (int)req.soap->imode);

    std::vector<fakes::Call> log = fakes::calls();
    // Four calls: the access check, the read of the configuration file, the token lookup and the
    // provider lookup. The token lookup runs without the cache mutex, the provider lookup under
    // it, and the mutex must be free again on return.
    ASSERT_EQ(4u, log.size()) << ::testing::PrintToString(log);
    EXPECT_EQ("/etc/ws/onvif/media/media.conf", log[1].text(0));
    EXPECT_EQ("WS.ONVIF.Media.VideoAnalytics", log[2].text(1));
    EXPECT_EQ("1", log[2].text(2));
    EXPECT_FALSE(log[2].lock_held);
    EXPECT_EQ("get_rule_provider", log[3].name);
    EXPECT_EQ("tt:LineDetector", log[3].text(0));
    EXPECT_TRUE(log[3].lock_held);
    EXPECT_FALSE(fakes::cache_mutex_held());

    // Request memory only: the answer outlives the provider record.
    fakes::reset();
    std::string text = xml();
    const char *opt = "/tan:GetRuleOptionsResponse/tan:RuleOptions";
    EXPECT_EQ(std::vector<std::string>{"tt:LineDetector"},
              fakes::xpath(text, (std::string(opt) + "/@RuleType").c_str()));
    EXPECT_EQ(std::vector<std::string>{"Segments"}, fakes::xpath(text, (std::string(opt) + "/@Name").c_str()));
    EXPECT_EQ(std::vector<std::string>{"tt:Polyline"}, fakes::xpath(text, (std::string(opt) + "/@Type").c_str()));
    EXPECT_EQ(std::vector<std::string>{"10"}, fakes::xpath(text, (std::string(opt) + "/tt:Segments/@Max").c_str()))
        << text;
}

TEST_F(RuleOptions, UnknownRuleTypeIsRuleNotFoundRaisedAfterTheUnlock)
{
    // Another type is registered, so the lookup has a provider it could wrongly return.
    fakes::add_provider("tt:FieldDetector", "<d/>", "<tt:Field/>", "Field", "tt:Polygon");
    // No provider at all, an empty rule type (the rule-type path, not the
    // all-providers one).
    for (const char *rule_type : {"tt:Unknown", ""}) {
        SCOPED_TRACE(rule_type);
        fakes::clear_calls();
        EXPECT_EQ(SOAP_FAULT, call(rule_type));
        EXPECT_EQ(0, out.__sizeRuleOptions);
        EXPECT_EQ(nullptr, out.RuleOptions);
        std::vector<fakes::Call> log = fakes::calls();
        // The four calls of a good request and then the fault. The fault must come after the
        // unlock: raised under the mutex, it would keep other users of the cache waiting.
        ASSERT_EQ(5u, log.size()) << ::testing::PrintToString(log);
        EXPECT_EQ("get_rule_provider", log[3].name);
        EXPECT_EQ(rule_type, log[3].text(0));
        EXPECT_TRUE(log[3].lock_held);
        EXPECT_EQ("soap_fault_analytics_service", log[4].name);
        EXPECT_EQ(ANALYTICS_FAULT_RULE_NOT_FOUND, log[4].num(1));
        EXPECT_TRUE(log[4].is_null(2));
        EXPECT_FALSE(log[4].lock_held);
        EXPECT_FALSE(fakes::cache_mutex_held());
    }
}

// A type its provider serves without publishing options: nothing to give,
// an empty success.
TEST_F(RuleOptions, ServedTypeWithoutOptionsIsAnEmptySuccess)
{
    // Null options mean that none are published; an empty string is different and fails in the
    // parser, as the next test shows.
    fakes::add_provider("tt:CellMotionDetector", "<d/>", nullptr, "", "");
    fakes::clear_calls();
    EXPECT_EQ(SOAP_OK, call("tt:CellMotionDetector"));
    EXPECT_EQ(0, out.__sizeRuleOptions);
    EXPECT_EQ(nullptr, out.RuleOptions);
    EXPECT_TRUE(fakes::calls_named("soap_fault_analytics_service").empty());
    EXPECT_FALSE(fakes::cache_mutex_held());
}

TEST_F(RuleOptions, OptionsThatAreNotXmlGiveTheParserErrorAndAnEmptyAnswer)
{
    for (const char *options : {"", "<tt:Segments Min=\"2\"", "<a><b></a>", "<tt:Segments xmlns:tt=\"urn:x\">"}) {
        SCOPED_TRACE(options);
        fakes::reset();
        fakes::set_conf_tokens({"0"});
        fakes::add_provider("tt:LineDetector", "<d/>", options, "Segments", "tt:Polyline");
        int result;
        std::string err;
        {
            // The capture covers the call alone; its block ends before the checks, so that their
            // messages are not caught in it.
            fakes::StderrCapture capture;
            result = call("tt:LineDetector");
            err = capture.text();
        }
        EXPECT_EQ(SOAP_FAULT, result);
        EXPECT_NE(SOAP_OK, req.soap->error) << "the parser's error stays on the context";
        EXPECT_EQ(0u, err.find("Failed to parse RuleOptions\n")) << err;
        EXPECT_GT(err.size(), strlen("Failed to parse RuleOptions\n")) << "the parser's fault follows";
        EXPECT_EQ(0, out.__sizeRuleOptions);
        EXPECT_EQ(nullptr, out.RuleOptions);
        // Neither fault helper is called, so the fault the parser left on the context is the one
        // that stands.
        EXPECT_TRUE(fakes::calls_named("soap_fault_analytics_service").empty());
        EXPECT_TRUE(fakes::calls_named("soap_fault_generic").empty());
        EXPECT_FALSE(fakes::cache_mutex_held());
    }
}

TEST_F(RuleOptions, UnknownConfigurationGetsNoConfigBeforeAnyLookup)
{
    fakes::add_provider("tt:LineDetector", "<d/>", "<tt:Segments/>", "Segments", "tt:Polyline");
    // The cast gives both entries one type; with a bare nullptr the type of the list could not be
    // deduced. Without a rule type the service takes its all-providers path, and the token check
    // must come first on both.
    for (const char *rule_type : {"tt:LineDetector", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(rule_type ? rule_type : "no rule type");
        fakes::clear_calls();
        int result = 0;
        // The result leaves the lambda by reference, as the helper's own return value is what is
        // checked here.
        EXPECT_TRUE(fakes::runs_without_cache_mutex([&] {
            result = call(rule_type, "9");
        }));
        EXPECT_EQ(SOAP_FAULT, result);
        EXPECT_EQ(0, out.__sizeRuleOptions);
        std::vector<std::string> names = fakes::call_names();
        EXPECT_EQ((std::vector<std::string>{"wssecurity_uh_allowed_access", "ws_conf_get", "ws_conf_exists_token",
                                            "soap_fault_analytics_service"}),
                  names);
        std::vector<fakes::Call> faults = fakes::calls_named("soap_fault_analytics_service");
        ASSERT_EQ(1u, faults.size());
        EXPECT_EQ(ANALYTICS_FAULT_NO_CONFIG, faults[0].num(1));
    }
}

TEST_F(RuleOptions, WithoutRuleTypeEveryProviderWithUsableOptionsAnswers)
{
    fakes::add_provider("tt:LineDetector", "<d/>", "<tt:Segments Max=\"10\"/>", "Segments", "tt:Polyline");
    fakes::add_provider("tt:MotionRegionDetector", "<d/>", nullptr, "Region", "tt:Polygon");
    // Broken options stand between good ones: here they are left out and the walk goes on, whereas
    // a request for that one type fails as a whole. Null options are passed over as well.
    fakes::add_provider("tt:Broken", "<d/>", "<tt:Field", "Field", "tt:Polygon");
    fakes::add_provider("tt:CellMotionDetector", "<d/>", "<tt:Cells Max=\"99\"/>", "ActiveCells",
                        "tt:CellLayout");
    fakes::clear_calls();
    int result;
    std::string err;
    {
        fakes::StderrCapture capture;
        result = call(nullptr);
        err = capture.text();
    }
    ASSERT_EQ(SOAP_OK, result);
    // The parser failed on tt:Broken, yet its error must not stay on the context, or a successful
    // answer would leave with an error set.
    EXPECT_EQ(SOAP_OK, req.soap->error);
    EXPECT_EQ(0u, err.find("Failed to parse RuleOptions\n")) << err;
    // The search from position 1 would find a second message: just one provider is reported, so
    // the one with null options was not parsed.
    EXPECT_EQ(std::string::npos, err.find("Failed to parse RuleOptions\n", 1)) << err;
    ASSERT_EQ(2, out.__sizeRuleOptions);
    struct Expected {
        const char *rule_type, *name, *type, *element;
    } expected[] = {
        {"tt:LineDetector", "Segments", "tt:Polyline", "tt:Segments"},
        {"tt:CellMotionDetector", "ActiveCells", "tt:CellLayout", "tt:Cells"},
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(expected[i].rule_type, out.RuleOptions[i].RuleType);
        EXPECT_STREQ(expected[i].name, out.RuleOptions[i].Name);
        EXPECT_STREQ(expected[i].type, out.RuleOptions[i].Type);
        EXPECT_STREQ(expected[i].element, out.RuleOptions[i].__any.name);
        // Elements of different providers must not be chained: a next here could be written out as
        // a further element in the same RuleOptions.
        EXPECT_EQ(nullptr, out.RuleOptions[i].__any.next);
    }
    std::vector<fakes::Call> walk = fakes::calls_named("get_foreach_provider");
    ASSERT_EQ(1u, walk.size());
    EXPECT_TRUE(walk[0].lock_held);
    EXPECT_TRUE(fakes::calls_named("soap_fault_analytics_service").empty());
    EXPECT_FALSE(fakes::cache_mutex_held());

    // Drops the providers before serialising: strings still pointing into their records would show
    // up here.
    fakes::reset();
    std::string text = xml();
    EXPECT_EQ((std::vector<std::string>{"tt:LineDetector", "tt:CellMotionDetector"}),
              fakes::xpath(text, "/tan:GetRuleOptionsResponse/tan:RuleOptions/@RuleType"))
        << text;
}

TEST_F(RuleOptions, WithoutRuleTypeAndProviderTheAnswerIsEmpty)
{
    // No provider first, then one without options; the order matters, as nothing is reset between
    // the rounds.
    for (bool with_provider_without_options : {false, true}) {
        SCOPED_TRACE(with_provider_without_options);
        if (with_provider_without_options)
            fakes::add_provider("tt:LineDetector", "<d/>", nullptr, "Segments", "tt:Polyline");
        EXPECT_EQ(SOAP_OK, call(nullptr));
        EXPECT_EQ(0, out.__sizeRuleOptions);
        EXPECT_EQ(nullptr, out.RuleOptions);
        EXPECT_FALSE(fakes::cache_mutex_held());
    }
}

} // namespace
