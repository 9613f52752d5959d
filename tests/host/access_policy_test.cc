// The access policy: the default policy's decision table, the policy file
// format, and the policy files the project ships.
#include "access_policy.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

// Checks who may call what: the decision for a level and a class, the parser for policy text, the
// path of a module's policy file, and lookups after the shipped files are loaded. The parser test
// hands in its own known policy and its own result, so it touches nothing shared. The last test
// instead builds up one policy held behind the load, add and lookup functions. Its lookups
// therefore need the loads before them, and its refused additions are judged against what those
// loads left.
TEST(AccessPolicy, DefaultPolicyTableOfClassAndLevel)
{
    // Allowed for Administrator, Operator, User, Anonymous.
    struct {
        wsd_access_class cls;
        // In each row the allowed levels come first, so a level may do whatever the levels to its
        // right may. The underscore is there because operator is a keyword.
        bool admin, operator_, user, anonymous;
    } table[] = {
        {WSD_ACCESS_PRE_AUTH, true, true, true, true},
        {WSD_ACCESS_READ_SYSTEM, true, true, true, false},
        {WSD_ACCESS_READ_SYSTEM_SENSITIVE, true, true, false, false},
        {WSD_ACCESS_READ_SYSTEM_SECRET, true, false, false, false},
        {WSD_ACCESS_WRITE_SYSTEM, true, false, false, false},
        {WSD_ACCESS_UNRECOVERABLE, true, false, false, false},
        {WSD_ACCESS_READ_MEDIA, true, true, true, false},
        {WSD_ACCESS_ACTUATE, true, true, false, false},
    };
    for (const auto &row : table) {
        EXPECT_EQ(wsd_access_allowed(WSD_LEVEL_ADMINISTRATOR, row.cls), row.admin) << row.cls;
        EXPECT_EQ(wsd_access_allowed(WSD_LEVEL_OPERATOR, row.cls), row.operator_) << row.cls;
        EXPECT_EQ(wsd_access_allowed(WSD_LEVEL_USER, row.cls), row.user) << row.cls;
        EXPECT_EQ(wsd_access_allowed(WSD_LEVEL_ANONYMOUS, row.cls), row.anonymous) << row.cls;
    }
}

TEST(AccessPolicy, FileFormatLinesAndErrors)
{
    // Plays the part of policies that are already loaded: the parser has to compare a text with
    // these entries as well as with the text's own earlier lines.
    wsd_access_policy known;
    known.classes["tan:GetRules"] = WSD_ACCESS_READ_MEDIA;
    // The key is the namespace and the value its prefix. Conflicts are still found both ways:
    // urn:a under the prefix z, and the prefix a for urn:other.
    known.prefixes["urn:a"] = "a";
    struct {
        const char *label;
        const char *text;
        size_t names;      // when it parses
        const char *error; // else the error
    } cases[] = {
        {"names and a namespace", "namespace b urn:b\nb:One PRE_AUTH\nb:Two\tACTUATE\n", 2, nullptr},
        {"comments, blank lines, indents", "# x\n\n   # y\n  b:One   READ_MEDIA  \n", 1, nullptr},
        {"CRLF line ends", "namespace b urn:b\r\nb:One READ_SYSTEM\r\n", 1, nullptr},
        {"empty file", "", 0, nullptr},
        {"a name another policy gives the same class", "tan:GetRules READ_MEDIA\n", 1, nullptr},
        {"a namespace bound the same way again", "namespace a urn:a\n", 0, nullptr},
        {"unknown class", "b:One PRE_AUTH\nb:Two READ_ALL\n", 0, "line 2: unknown access class \"READ_ALL\""},
        {"class in lower case", "b:One pre_auth\n", 0, "line 1: unknown access class \"pre_auth\""},
        {"missing class", "\nb:One\n", 0, "line 2: not \"PREFIX:NAME CLASS\""},
        {"extra field", "b:One PRE_AUTH # open\n", 0, "line 1: not \"PREFIX:NAME CLASS\""},
        {"name without prefix", "GetRules READ_MEDIA\n", 0, "line 1: not \"PREFIX:NAME CLASS\""},
        {"empty local name", "b: READ_MEDIA\n", 0, "line 1: not \"PREFIX:NAME CLASS\""},
        {"name twice in the file", "b:One PRE_AUTH\nb:One PRE_AUTH\n", 0,
         "line 2: b:One is already given a class"},
        {"name another policy gives another class", "tan:GetRules PRE_AUTH\n", 0,
         "line 1: tan:GetRules is already given a class"},
        {"namespace line too short", "namespace b\n", 0, "line 1: a namespace line is \"namespace PREFIX URI\""},
        {"namespace bound to another prefix", "namespace z urn:a\n", 0,
         "line 1: namespace urn:a or prefix z is already bound otherwise"},
        {"prefix bound to another namespace", "namespace a urn:other\n", 0,
         "line 1: namespace urn:other or prefix a is already bound otherwise"},
        {"prefix bound twice in the file", "namespace b urn:b\nnamespace b urn:c\n", 0,
         "line 2: namespace urn:c or prefix b is already bound otherwise"},
    };
    for (const auto &c : cases) {
        wsd_access_policy parsed;
        // No case mentions this name. After a success it must be gone, since an empty file has to
        // give 0 classes and not 1; after an error it must still be there.
        parsed.classes["left:AsItWas"] = WSD_ACCESS_ACTUATE;
        std::string error;
        bool ok = wsd_access_policy_parse(c.text, known, &parsed, &error);
        // A null error in the row means the text should parse. The parser's message is printed to
        // explain an unexpected refusal.
        EXPECT_EQ(ok, c.error == nullptr) << c.label << ": " << error;
        if (ok) {
            // Counts names with a class, not lines: the first case has three lines and gives 2.
            // Entries of the known policy are not counted either.
            EXPECT_EQ(parsed.classes.size(), c.names) << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
            EXPECT_EQ(parsed.classes.count("left:AsItWas"), 1u) << c.label << ": left as it was";
        }
    }
    // The loop compares only how many names were parsed; this text checks the class and the prefix
    // that are stored.
    wsd_access_policy parsed;
    std::string error;
    ASSERT_TRUE(wsd_access_policy_parse("namespace b urn:b\nb:One WRITE_SYSTEM\n", known, &parsed, &error));
    EXPECT_EQ(parsed.classes["b:One"], WSD_ACCESS_WRITE_SYSTEM);
    EXPECT_EQ(parsed.prefixes["urn:b"], "b");
}

TEST(AccessPolicy, PolicyFileSitsBesideTheModule)
{
    struct {
        const char *module, *policy;
    } cases[] = {
        {"/usr/lib/wsd/modules/tan_service.so", "/usr/lib/wsd/modules/tan_service.policy"},
        {"build/media/trt_service.so", "build/media/trt_service.policy"},
        {"/opt/m/module", "/opt/m/module.policy"},
        {"/opt/m/x.so.1", "/opt/m/x.so.1.policy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wsd_access_policy_path(c.module), c.policy);
}

// The files the project ships parse and load together; a service's
// operations are checked by class from then on.
TEST(AccessPolicy, ShippedPolicyFilesLoadTogether)
{
    for (const char *file :
         {"host/daemon/device.policy", "analytics_service/tan_service.policy", "events/tev_service.policy",
          "media/trt_service.policy", "media2/tr2_service.policy", "tests/park_module/park_test_module.policy"}) {
        std::string error;
        // Each file is added to what the earlier ones left, so two files that disagree about a
        // name or a prefix make the later load fail here.
        EXPECT_TRUE(wsd_access_policy_load(std::string(WSD_SOURCE_DIR) + "/" + file, &error)) << error;
    }
    struct {
        const char *ns, *operation;
        // The value expected from wsd_access_class_of. It is 0 for an operation without a class,
        // though the name is still formed when the namespace is known, as in tan:Unknown.
        int access;
        const char *name;
    } cases[] = {
        {"http://www.onvif.org/ver20/analytics/wsdl", "GetServiceCapabilities", 1, "tan:GetServiceCapabilities"},
        {"http://www.onvif.org/ver20/analytics/wsdl", "CreateRules", 2, "tan:CreateRules"},
        {"http://www.onvif.org/ver20/analytics/wsdl", "Unknown", 0, "tan:Unknown"},
        {"http://www.onvif.org/ver10/device/wsdl", "GetSystemDateAndTime", 1, "tds:GetSystemDateAndTime"},
        {"http://www.onvif.org/ver10/device/wsdl", "SetScopes", 2, "tds:SetScopes"},
        {"http://www.onvif.org/ver10/events/wsdl", "PullMessages", 2, "tev:PullMessages"},
        {"http://docs.oasis-open.org/wsn/b-2", "Renew", 2, "wsnt:Renew"},
        {"http://www.onvif.org/ver10/media/wsdl", "GetProfiles", 2, "trt:GetProfiles"},
    };
    for (const auto &c : cases) {
        std::string name;
        EXPECT_EQ(wsd_access_class_of(c.ns, c.operation, &name), c.access) << c.operation;
        EXPECT_EQ(name, c.name);
    }
    // With an unknown namespace there is no prefix to build a name from. The preset text shows
    // that the output is then left alone.
    std::string name = "untouched";
    EXPECT_EQ(wsd_access_class_of("urn:nobody", "GetRules", &name), 0);
    EXPECT_EQ(name, "untouched");
    // A file that conflicts with what is loaded adds nothing.
    std::string error;
    // The first line is acceptable by itself; the second one makes the whole text fail.
    EXPECT_FALSE(wsd_access_policy_add("test", "x:New READ_MEDIA\ntan:CreateRules PRE_AUTH\n", &error));
    // The source name given to the call is put in front of the parser's own message.
    EXPECT_EQ(error, "access policy test: line 2: tan:CreateRules is already given a class");
    // Still 2, so the PRE_AUTH of the refused text has not replaced the loaded class.
    EXPECT_EQ(wsd_access_class_of("http://www.onvif.org/ver20/analytics/wsdl", "CreateRules", &name), 2);
    // A file that cannot be read is an error too, and the message has to name its path.
    EXPECT_FALSE(wsd_access_policy_load(std::string(WSD_SOURCE_DIR) + "/no/such.policy", &error));
    EXPECT_NE(error.find("no/such.policy"), std::string::npos) << error;
}
