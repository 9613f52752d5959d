/* The sample-provider binary on a private bus: rule semantics, limits and
 * the state file. */
#include "bus_harness.h"

#include <cstdio>
#include <sys/stat.h>

using namespace harness;

namespace {

// A line rule document whose root element decides whether it is meant for a create or a modify.
// Passing "" for params gives a rule without parameters, which the tests use as a visible change.
std::string line_doc(const char *root, const std::string &name, const std::string &params = kSegments)
{
    return rule_doc(root, name, "tt:LineDetector", params);
}

// Gives each test its own bus, folder and client connection, so no names or stored rules carry
// over from one test to another. The provider itself is started by the test, as its options
// differ.
class ProviderTest : public ::testing::Test {
protected:
    test_bus bus;
    temp_dir dir;
    GDBusConnection *conn = nullptr;
    std::string state;

    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        conn = bus.connect();
        ASSERT_NE(conn, nullptr);
        state = dir.file("rules.ini");
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and conn may then still be
        // null. The connection is released here, before the members, and with them the bus, are
        // destroyed.
        if (conn)
            g_object_unref(conn);
    }
};

TEST_F(ProviderTest, CreateModifyDelete)
{
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", state));
    std::string why;
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r1"), &why)) << why;
    // Leaving out the last argument means the reason is not wanted; only the refusal counts.
    EXPECT_FALSE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r1")))
        << "a name held for the token is refused";
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 2, line_doc("CreateRules", "r1")))
        << "the same name under another token is another rule";
    EXPECT_FALSE(send_rule(conn, "Sample", "ModifyRule", 1, line_doc("ModifyRules", "nosuch")));
    EXPECT_FALSE(send_rule(conn, "Sample", "ModifyRule", 1, line_doc("CreateRules", "r1")))
        << "a modify needs the ModifyRules root";
    // A modify replaces the parameters as a whole: sent with none, the rule ends up with an empty
    // text and not with its earlier segments.
    EXPECT_TRUE(send_rule(conn, "Sample", "ModifyRule", 1, line_doc("ModifyRules", "r1", "")));

    // The list keeps the order of creation, and the modified rule stays first. The same name under
    // token 2 still has its segments.
    std::vector<listed_rule> want = {{1, "r1", "tt:LineDetector", ""}, {2, "r1", "tt:LineDetector", kSegments}};
    EXPECT_EQ(list_rules(conn, "Sample"), want);

    // The "^as" format reads a C array up to a null pointer, so the closing nullptr is required.
    const char *names[] = {"nosuch", "r1", nullptr};
    GVariant *r = call(conn, "Sample", "DeleteRules", g_variant_new("(i^as)", 1, names), "()");
    ASSERT_NE(r, nullptr) << "unknown names are ignored";
    g_variant_unref(r);
    // The rule of token 1 is the first entry. What remains is the rule of the same name under
    // token 2, which the delete must not touch.
    want.erase(want.begin());
    EXPECT_EQ(list_rules(conn, "Sample"), want);
}

TEST_F(ProviderTest, RefusalsNameTheirCauseAndTheBoundsAreSettings)
{
    sample_provider p;
    // Every bound is set low so that a short document can exceed it. The rule limit of 1 serves
    // the last two rows: one rule is accepted, then the next finds no room.
    ASSERT_TRUE(p.start(bus, conn, "Sample", state,
                        {"--max-rules", "1", "--max-name-chars", "12", "--max-value-bytes", "200", "--max-items",
                         "2", "--max-elements", "2", "--max-document-kib", "1"}));
    const std::string region = "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig "
                               "xmlns:axt=\"http://www.onvif.org/ver20/analytics\"/></tt:ElementItem>";
    // The order of the rows matters at the end: the refused documents must not take up the single
    // place, or the accepted row would fail. Its name has 12 characters but 18 bytes in UTF-8,
    // which shows that the name bound counts characters.
    struct {
        const char *label;
        std::string document;
        const char *error; // the D-Bus error's name, "" when accepted
        const char *says;
    } cases[] = {
        {"not valid", line_doc("CreateRules", "bad") + "<", PROVIDER_ERROR_INVALID_RULE, "well-formed"},
        {"name over the bound", line_doc("CreateRules", "thirteenchars"), PROVIDER_ERROR_OVER_BOUND,
         "at most 12 characters"},
        {"value over the bound",
         rule_doc("CreateRules", "v", "tt:CellMotionDetector",
                  "<tt:SimpleItem Name=\"ActiveCells\" Value=\"" + std::string(204, 'A') + "\"/>"),
         PROVIDER_ERROR_OVER_BOUND, "at most 200 bytes"},
        {"items over the bound",
         rule_doc("CreateRules", "i", "tt:CellMotionDetector", "<tt:Extension/><tt:Extension/><tt:Extension/>"),
         PROVIDER_ERROR_OVER_BOUND, "at most 2 items"},
        {"elements over the bound", line_doc("CreateRules", "e"), PROVIDER_ERROR_OVER_BOUND,
         "at most 2 elements"},
        {"document over the bound", rule_doc("CreateRules", "d", "tt:CellMotionDetector", std::string(1100, ' ')),
         PROVIDER_ERROR_OVER_BOUND, "at most 1024 bytes"},
        {"eight characters",
         rule_doc("CreateRules", "twelve\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "tt:MotionRegionDetector", region),
         "", ""},
        {"full", rule_doc("CreateRules", "more", "tt:MotionRegionDetector", region), PROVIDER_ERROR_FULL,
         "at most 1"},
    };
    for (const auto &c : cases) {
        std::string why;
        bool accepted = send_rule(conn, "Sample", "CreateRule", 1, c.document, &why);
        // An empty error name marks the row that should be accepted.
        EXPECT_EQ(accepted, !*c.error) << c.label << ": " << why;
        // The text in why holds both the D-Bus error name and its message, so both are searched
        // for in it. For the accepted row the searches are for "", which is found in any text.
        EXPECT_NE(why.find(c.error), std::string::npos) << c.label << ": " << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.label << ": " << why;
    }
    EXPECT_EQ(list_rules(conn, "Sample").size(), 1u);
}

TEST_F(ProviderTest, HoldsAtMostMaxRules)
{
    // Create, modify and delete at the limit: with two rules held a third is refused, a change to
    // one of them is not, and deleting one frees its place for the rule refused before.
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", state, {"--max-rules", "2"}));
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "a")));
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "b")));
    EXPECT_FALSE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "c")));
    EXPECT_TRUE(send_rule(conn, "Sample", "ModifyRule", 1, line_doc("ModifyRules", "a")))
        << "a change needs no room";
    const char *names[] = {"a", nullptr};
    GVariant *r = call(conn, "Sample", "DeleteRules", g_variant_new("(i^as)", 1, names), "()");
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "c")));
    EXPECT_EQ(list_rules(conn, "Sample").size(), 2u);
}

TEST_F(ProviderTest, ServesOnlyTheSelectedTypes)
{
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Fields", state, {"--types", "tt:FieldDetector"}));
    GVariant *r = call(conn, "Fields", "GetRuleTypes", nullptr, "(a(sssss))");
    ASSERT_NE(r, nullptr);
    GVariant *list = g_variant_get_child_value(r, 0);
    ASSERT_EQ(g_variant_n_children(list), 1u);
    // "&s" lends a pointer into the variant instead of copying, so type may be used only until
    // list is released. The null pointers skip the other four strings.
    const char *type;
    g_variant_get_child(list, 0, "(&sssss)", &type, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(type, "tt:FieldDetector");
    g_variant_unref(list);
    g_variant_unref(r);
    // A type that is not offered is refused on creation too, and not merely left out of the
    // listing.
    EXPECT_FALSE(send_rule(conn, "Fields", "CreateRule", 1, line_doc("CreateRules", "r1")));
}

TEST_F(ProviderTest, RulesSurviveKillAndRestart)
{
    // White space at both ends, a carriage return, brackets, an equals sign and a backslash
    // followed by n all mean something in a key file. They must come back unchanged, or the
    // restarted provider would hold a different rule.
    const std::string odd = std::string(" \t") + kSegments + "\n\r\n  <!-- [x] = \\n -->  ";
    {
        sample_provider p;
        ASSERT_TRUE(p.start(bus, conn, "Sample", state));
        ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", 3, line_doc("CreateRules", "r1", odd)));
        ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", -7,
                              rule_doc("CreateRules", "r=2 [x]", "tt:CellMotionDetector", "")));
        // SIGKILL leaves the process no chance to save on exit, so a rule must already be in the
        // file when its creation is answered.
        p.proc.signal(SIGKILL);
        // Waits until the process is gone before another one is started under the same bus name
        // and on the same file.
        p.proc.wait();
    }
    sample_provider again;
    ASSERT_TRUE(again.start(bus, conn, "Sample", state));
    // The negative token, the name with key file characters and the order of the two rules have to
    // survive as well.
    std::vector<listed_rule> want = {{3, "r1", "tt:LineDetector", odd},
                                     {-7, "r=2 [x]", "tt:CellMotionDetector", ""}};
    EXPECT_EQ(list_rules(conn, "Sample"), want);
}

TEST_F(ProviderTest, DamagedStateFileStopsTheProviderAndIsLeftAlone)
{
    // Each content fails in its own way: no key file at all, no header group, a token that is no
    // number, a missing name, a repeated rule, and a group the provider does not know.
    const char *damaged[] = {
        "\x01\x02 not a key file [[",
        "[Rule 0]\nToken=1\nName=a\nType=tt:LineDetector\nParameters=\n",
        "[SampleProvider]\nVersion=1\n[Rule 0]\nToken=one\nName=a\nType=tt:LineDetector\nParameters=\n",
        "[SampleProvider]\nVersion=1\n[Rule 0]\nToken=1\nType=tt:LineDetector\nParameters=\n",
        // Two rules with one name and token.
        ("[SampleProvider]\nVersion=1\n[Rule 0]\nToken=1\nName=a\nType=t\nParameters=\n"
         "[Rule 1]\nToken=1\nName=a\nType=t\nParameters=\n"),
        "[SampleProvider]\nVersion=1\n[Other]\nx=1\n",
    };
    for (const char *content : damaged) {
        write_file(state, content);
        process p;
        // Started as a plain process, since the provider is expected to exit and not to appear on
        // the bus. Its error output is piped so that the message can be checked.
        ASSERT_TRUE(p.start({SAMPLE_PROVIDER_PATH, "--bus", bus.address, "--state", state},
                            G_SUBPROCESS_FLAGS_STDERR_PIPE));
        gchar *err_text = nullptr;
        // Reads to the end of the output and waits for the exit, so the process cannot block on a
        // full pipe and the wait below has its status ready.
        ASSERT_TRUE(g_subprocess_communicate_utf8(p.proc, nullptr, nullptr, nullptr, &err_text, nullptr));
        std::string err = err_text ? err_text : "";
        g_free(err_text);
        EXPECT_NE(p.wait(), 0) << content;
        EXPECT_NE(err.find("damaged"), std::string::npos) << err;
        // The provider must not replace the file with an empty rule set, as that would lose
        // whatever could still be recovered from it.
        EXPECT_EQ(read_file(state), content);
        EXPECT_FALSE(name_has_owner(conn, std::string(PROVIDER_BUS_NAME_PREFIX) + "Sample"));
    }
}

TEST_F(ProviderTest, ChangeThatCannotBeStoredIsRefusedAndLosesNothing)
{
    /* The folder of the state file disappears (renamed away): root ignores
     * permission bits, so that is how the write is made to fail. */
    std::string sub = dir.file("state"), moved = dir.file("moved");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string file = sub + "/rules.ini";
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", file));
    ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r1")));
    // The file and the list as they are before the failures, each compared again later: the list
    // while storing fails, the file once the folder is back.
    const std::string stored = read_file(file);
    const std::vector<listed_rule> before = list_rules(conn, "Sample");

    // The provider keeps running with a path that no longer exists, so each attempt to write the
    // file fails from here on.
    ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
    std::string why;
    EXPECT_FALSE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r2"), &why));
    EXPECT_NE(why.find("store"), std::string::npos) << why;
    EXPECT_NE(why.find(PROVIDER_ERROR_STORAGE_FAILED), std::string::npos) << why;
    EXPECT_FALSE(send_rule(conn, "Sample", "ModifyRule", 1, line_doc("ModifyRules", "r1", "")));
    const char *names[] = {"r1", nullptr};
    std::string error;
    // The call is expected to return null, so there is no reply to release.
    EXPECT_EQ(call(conn, "Sample", "DeleteRules", g_variant_new("(i^as)", 1, names), "()", &error), nullptr);
    EXPECT_NE(error.find("StorageFailed"), std::string::npos) << error;
    // Shows that the rules in memory did not run ahead of the file: a refused create, modify or
    // delete must leave the list exactly as it was.
    EXPECT_EQ(list_rules(conn, "Sample"), before);

    ASSERT_EQ(rename(moved.c_str(), sub.c_str()), 0);
    EXPECT_EQ(read_file(file), stored);
    // Storing works again without a restart. The same r2 being accepted also shows that the
    // refused attempt did not leave its name behind.
    EXPECT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r2")));
    EXPECT_EQ(list_rules(conn, "Sample").size(), 2u);
}

// Needs no bus: each of these runs should end by itself, before it serves anything.
TEST(ProviderCommandLine, HelpAndBadArguments)
{
    temp_dir dir;
    // The failing rows are a missing option, an unknown rule type, a name with a space in it, and
    // a bus address whose socket does not exist.
    struct {
        std::vector<std::string> args;
        bool success;
    } cases[] = {
        {{"--help"}, true},
        {{}, false}, /* no --state */
        {{"--state", dir.file("s"), "--types", "tt:Nope"}, false},
        {{"--state", dir.file("s"), "--name", "bad name"}, false},
        {{"--state", dir.file("s"), "--bus", "unix:path=" + dir.file("none")}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {SAMPLE_PROVIDER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process p;
        // In C++ the flags combined with | become an integer, so they are converted back to the
        // enum. Silencing the output keeps the help and error texts out of the test log.
        ASSERT_TRUE(p.start(
            argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
        // Only zero against nonzero is compared, so the exact exit status is left open. The row
        // without arguments has no first one to print.
        EXPECT_EQ(p.wait() == 0, c.success) << (c.args.empty() ? "" : c.args[0]);
    }
}

} // namespace
