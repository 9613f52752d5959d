// The service's capabilities, through GetServiceCapabilities and through the
// host's capabilities callback.
#include "fakes.h"

namespace {

// Checks the capabilities answer over two paths: the operation called directly, and the callback
// the host is given at registration. Both paths end in expect_fixed_capabilities, which looks at
// the serialized XML through XPath, so one expectation holds for both. To get the callback, the
// tests run the registration callback and read the pointer out of the recorded call. That leaves a
// registration in the call log, so the callback tests clear the log before they count calls.
constexpr char TAN_NS[] = "http://www.onvif.org/ver20/analytics/wsdl";

// The element's attributes are exactly the three fixed capabilities, and it
// has no content.
void expect_fixed_capabilities(const std::string &xml, const std::string &element)
{
    SCOPED_TRACE(xml);
    EXPECT_EQ(1u, fakes::xpath_count(xml, element.c_str()));
    // Counting the attributes catches a fourth one, which the three named checks below would miss.
    EXPECT_EQ(3u, fakes::xpath_count(xml, (element + "/@*").c_str()));
    EXPECT_EQ(std::vector<std::string>{"true"}, fakes::xpath(xml, (element + "/@RuleSupport").c_str()));
    EXPECT_EQ(std::vector<std::string>{"false"},
              fakes::xpath(xml, (element + "/@AnalyticsModuleSupport").c_str()));
    EXPECT_EQ(std::vector<std::string>{"true"}, fakes::xpath(xml, (element + "/@RuleOptionsSupported").c_str()));
    // On the child axis node() matches text and comments as well as elements, so stray text fails
    // too.
    EXPECT_EQ(0u, fakes::xpath_count(xml, (element + "/node()").c_str()));
}

// Registers the service once more to learn its callback: argument 3 of the newest recorded
// registration is the function pointer, kept as a const void pointer, hence the two casts. Returns
// null when no registration was recorded, so a caller has to assert on the result before calling
// it.
wsd_capabilities_cb capabilities_callback()
{
    fakes::registered_init_callback()();
    std::vector<fakes::Call> reg = fakes::calls_named("wsd_services_register_service");
    if (reg.empty())
        return nullptr;
    return reinterpret_cast<wsd_capabilities_cb>(const_cast<void *>(reg.back().ptr(3)));
}

class Capabilities : public fakes::Test {};

TEST_F(Capabilities, GetServiceCapabilitiesAnswersTheFixedThreeWhateverTheState)
{
    for (bool populated : {false, true}) {
        SCOPED_TRACE(populated ? "providers, rules, configurations" : "empty");
        // Both rounds run in one fixture instance, so the state is reset here and not left to
        // SetUp.
        fakes::reset();
        if (populated) {
            fakes::set_conf_tokens({"0", "1"});
            fakes::add_provider("tt:LineDetector", "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
            fakes::add_cached_rule("r_0", 0, "r", "tt:LineDetector", "");
        } else {
            fakes::set_rule_hash_null();
        }
        fakes::Request req;
        _tan__GetServiceCapabilities in{};
        _tan__GetServiceCapabilitiesResponse out{};
        ASSERT_EQ(SOAP_OK, __tan2__GetServiceCapabilities(req.soap, &in, &out));
        ASSERT_NE(nullptr, out.Capabilities);
        const tan__Capabilities &caps = *out.Capabilities;
        // The record is checked before its XML, so a stray optional member is reported by name and
        // not only as an extra attribute or child.
        EXPECT_EQ(0, caps.__size);
        EXPECT_EQ(nullptr, caps.__any);
        EXPECT_EQ(nullptr, caps.CellBasedSceneDescriptionSupported);
        EXPECT_EQ(nullptr, caps.AnalyticsModuleOptionsSupported);
        EXPECT_EQ(nullptr, caps.SupportedMetadata);
        EXPECT_EQ(nullptr, caps.ImageSendingType);
        expect_fixed_capabilities(fakes::to_xml(&out, soap_serialize__tan__GetServiceCapabilitiesResponse,
                                                soap_put__tan__GetServiceCapabilitiesResponse,
                                                "tan:GetServiceCapabilitiesResponse"),
                                  "/tan:GetServiceCapabilitiesResponse/tan:Capabilities");
        // The access check is the whole log; a fault or another recorded call would add a name to
        // the list.
        EXPECT_EQ(std::vector<std::string>{"wssecurity_uh_allowed_access"}, fakes::call_names());
    }
}

TEST_F(Capabilities, HostCallbackHandsTheSameElementToTheHostAndPassesItsResultBack)
{
    wsd_capabilities_cb callback = capabilities_callback();
    ASSERT_NE(nullptr, callback);
    // The negative value and SOAP_FAULT would expose a callback that turned the host's result into
    // a plain 0 or 1.
    for (int host_result : {0, 1, -1, SOAP_FAULT}) {
        SCOPED_TRACE(host_result);
        // The log still holds the registration made by capabilities_callback(), and later the call
        // of the round before; either would break the count of one below.
        fakes::clear_calls();
        fakes::set_serialize_capabilities_result(host_result);
        EXPECT_EQ(host_result, callback());
        std::vector<fakes::Call> log = fakes::calls();
        ASSERT_EQ(1u, log.size()) << ::testing::PrintToString(log);
        const fakes::Call &c = log[0];
        ASSERT_EQ("wsd_serialize_capabilities", c.name);
        EXPECT_EQ("tan", c.text(0));
        EXPECT_EQ(TAN_NS, c.text(1));
        EXPECT_FALSE(c.is_null(2));
        EXPECT_EQ("tan:Capabilities", c.text(3));
        // The host is given the generated functions themselves, so their addresses are compared.
        EXPECT_EQ(reinterpret_cast<const void *>(&soap_serialize_tan__Capabilities), c.ptr(4));
        EXPECT_EQ(reinterpret_cast<const void *>(&soap_put_tan__Capabilities), c.ptr(5));
        // Written by the fake while the call lasted: the record was valid.
        expect_fixed_capabilities(c.extra, "/tan:Capabilities");
    }
}

TEST_F(Capabilities, EachCallbackCallBuildsAFreshRecord)
{
    wsd_capabilities_cb callback = capabilities_callback();
    ASSERT_NE(nullptr, callback);
    // Scribble on the record the host was given; a cached record would
    // carry the damage into the next call.
    fakes::set_serialize_capabilities_hook([](const void *record) {
        // Two members are damaged through their pointers and one by dropping the pointer, so reuse
        // shows up whether the record itself or only the booleans behind it were kept.
        auto *caps = static_cast<tan__Capabilities *>(const_cast<void *>(record));
        *caps->RuleSupport = false;
        caps->AnalyticsModuleSupport = nullptr;
        *caps->RuleOptionsSupported = false;
    });
    // Round 0 does the damage. Round 1 would serialize false values or a missing attribute if
    // anything from the first call were used again.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        fakes::clear_calls();
        callback();
        std::vector<fakes::Call> c = fakes::calls_named("wsd_serialize_capabilities");
        ASSERT_EQ(1u, c.size());
        expect_fixed_capabilities(c[0].extra, "/tan:Capabilities");
    }
}

} // namespace
