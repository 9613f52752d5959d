/* The descriptions and options the provider publishes, checked against the
 * official ONVIF schema (read from ONVIF's WSDL/XSD set: ONVIF_WSDL_DIR at
 * run time, else ../shared/onvif-wsdl beside the checkout) by a schema
 * validator (python3-xmlschema). */
#include "bus_harness.h"
#include "outcome.h"
#include "rule_types.h"

namespace {

/* The selection of rule types, as "" or the reason it is refused. */
std::string select_types(const std::string &list, std::vector<const rule_type *> *out)
{
    return harness::outcome([&](GError **e) {
        return select_rule_types(list, out, e);
    });
}

TEST(RuleTypes, DescriptionsAndOptionsValidateAgainstTheOnvifSchema)
{
    // An unset variable and an empty one are treated alike: both fall back to the built-in folder,
    // so an empty setting cannot turn the path into one at the file system root.
    const char *set = g_getenv("ONVIF_WSDL_DIR");
    std::string folder = set && *set ? set : DEFAULT_ONVIF_WSDL_DIR;
    if (!g_file_test((folder + "/ver10/schema/onvif.xsd").c_str(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "needs ONVIF's WSDL/XSD set (no " << folder << "/ver10/schema/onvif.xsd)";
    harness::temp_dir dir;
    std::vector<std::string> argv = {SCHEMA_PYTHON, VALIDATE_ONVIF_SCRIPT, folder};
    // One counter numbers both kinds of file, so no two names collide: a first type with options
    // takes description0 and options1, and the next type starts at description2.
    int n = 0;
    for (const rule_type &t : all_rule_types()) {
        /* self-contained: the holder around it declares no ONVIF prefix */
        std::string f = dir.file("description" + std::to_string(n++));
        harness::write_file(f, rule_description(t, 256));
        argv.push_back("description:" + f);
        if (*t.options) {
            /* strict: the options root is a global element of the schema */
            f = dir.file("options" + std::to_string(n++));
            harness::write_file(f, rule_options(t, video_bounds()));
            argv.push_back("element:" + f);
        }
    }
    harness::process p;
    ASSERT_TRUE(p.start(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    gchar *out = nullptr;
    // Reads the child's output to its end before waiting for it, so that a long report cannot fill
    // the pipe and block the child.
    ASSERT_TRUE(g_subprocess_communicate_utf8(p.proc, nullptr, nullptr, &out, nullptr, nullptr));
    std::string text = out ? out : "";
    g_free(out);
    int rc = p.wait();
    // Status 77 becomes a skip with the script's output as the reason; any other non-zero status
    // fails the test below with that output.
    if (rc == 77)
        GTEST_SKIP() << text;
    EXPECT_EQ(rc, 0) << text;
}

TEST(RuleTypes, OptionsNameAParameterAndTheirElement)
{
    int without = 0;
    for (const rule_type &t : all_rule_types()) {
        // The quotes are part of the search text, so a longer name that merely starts with this
        // type does not match.
        EXPECT_NE(std::string(t.description).find(std::string("Name=\"") + t.type + "\""), std::string::npos)
            << t.type;
        if (!*t.options) {
            without++;
            continue;
        }
        // The space after the element name makes the match exact: a longer element name sharing
        // this beginning would fail.
        EXPECT_TRUE(g_str_has_prefix(t.options, (std::string("<") + t.options_type + " ").c_str())) << t.type;
        EXPECT_NE(std::string(t.description).find(std::string("Name=\"") + t.options_name + "\""),
                  std::string::npos)
            << t.type;
    }
    EXPECT_GE(without, 1) << "one rule type publishes no options";
}

TEST(RuleTypes, PublishedDescriptionsCarryMaxInstances)
{
    for (const rule_type &t : all_rule_types()) {
        std::string d = rule_description(t, 37);
        EXPECT_TRUE(g_str_has_prefix(d.c_str(), "<tt:RuleDescription maxInstances=\"37\" ")) << d;
        // The attribute is added when the description is published. If the stored text had one
        // too, the start tag would carry it twice, which is not well-formed XML.
        EXPECT_EQ(std::string(t.description).find("maxInstances"), std::string::npos) << t.type;
    }
    const rule_type *line = find_rule_type("tt:LineDetector");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(std::string(line->description).find("Name=\"Direction\" Type=\"tt:Direction\""), std::string::npos);
    const rule_type *region = find_rule_type("tt:MotionRegionDetector");
    ASSERT_NE(region, nullptr);
    std::string d = region->description;
    // Cuts out the source part alone, without its end tag, because a name found elsewhere in the
    // description must not count. A missing start tag makes substr throw, which fails the test.
    std::string source = d.substr(d.find("<tt:Source>"), d.find("</tt:Source>") - d.find("<tt:Source>"));
    EXPECT_NE(source.find("Name=\"VideoSource\""), std::string::npos) << source;
    EXPECT_NE(source.find("Name=\"RuleName\""), std::string::npos) << source;
    EXPECT_EQ(source.find("VideoAnalyticsConfigurationToken"), std::string::npos) << source;
}

TEST(RuleTypes, SelectingTypes)
{
    // The second list names three entries but two distinct types, so a repeat is dropped and a
    // blank after a comma is accepted. One unknown name refuses the whole list. The count is
    // compared for accepted lists only.
    struct {
        const char *list;
        size_t count;
        bool ok;
    } cases[] = {
        {"tt:LineDetector", 1, true},
        {"tt:LineDetector, tt:FieldDetector,tt:LineDetector", 2, true},
        {"tt:LineDetector,tt:Nope", 0, false},
        {"", 0, false},
    };
    for (const auto &c : cases) {
        std::vector<const rule_type *> out;
        std::string e = select_types(c.list, &out);
        EXPECT_EQ(e.empty(), c.ok) << c.list;
        if (c.ok) {
            EXPECT_EQ(out.size(), c.count) << c.list;
        }
    }
}

} // namespace
