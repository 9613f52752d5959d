/* The library against a private bus, the sample provider and fake
 * providers: discovery, the rule calls, timeouts, resync, reconnection. */
#include "library_fixture.h"

#include <signal.h>

#include <set>
#include <tuple>

using namespace harness;

namespace {

// A rule document whose type and parameters are fixed, for tests that vary just the operation's
// root element and the rule name.
std::string line_doc(const char *root, const char *name)
{
    return rule_doc(root, name, "tt:LineDetector", kSegments);
}

// One provider is on the bus before the library starts and a second joins, leaves and returns
// while it runs, so both the first discovery and the later changes are covered.
TEST_F(LibraryTest, FollowsProvidersThatComeAndGo)
{
    sample_provider a;
    ASSERT_TRUE(a.start(bus, conn, "A", dir.file("a.ini"), {"--types", "tt:LineDetector,tt:CellMotionDetector"}));
    EXPECT_NE(0, analytics_init_dbus());
    {
        module_lock l;
        EXPECT_NE(provider_hash, nullptr) << "tables exist as soon as init returns";
        EXPECT_NE(rule_hash, nullptr);
    }
    // Kept to compare addresses: a second initialisation that rebuilt the table would lose the
    // cached rules.
    GHashTable *table = rule_hash;
    /* A second call (the next module's) starts nothing and succeeds. */
    EXPECT_NE(0, analytics_init_dbus());
    EXPECT_EQ(rule_hash, table);

    // The tables exist when init returns, but the types arrive later, so they have to be waited
    // for.
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:LineDetector") && has_type("tt:CellMotionDetector");
    }));
    {
        module_lock l;
        rule_provider *p = get_rule_provider("tt:LineDetector");
        EXPECT_TRUE(g_str_has_prefix(p->description, "<tt:RuleDescription "));
        ASSERT_NE(p->options, nullptr);
        EXPECT_TRUE(g_str_has_prefix(p->options, "<tt:IntRange "));
        EXPECT_STREQ(p->options_name, "Segments");
        EXPECT_STREQ(p->options_type, "tt:IntRange");
        // A type that publishes no options has a null pointer here, which is what GetRuleOptions
        // tests for.
        EXPECT_EQ(get_rule_provider("tt:CellMotionDetector")->options, nullptr);
        int seen = 0;
        // Both types come from one provider process, yet the walk visits two entries: the registry
        // holds one record per rule type, not per process.
        get_foreach_provider(
            [](gpointer, gpointer, gpointer n) {
                ++*static_cast<int *>(n);
            },
            &seen);
        EXPECT_EQ(seen, 2);
    }

    sample_provider b;
    ASSERT_TRUE(b.start(bus, conn, "B", dir.file("b.ini"), {"--types", "tt:FieldDetector"}));
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:FieldDetector");
    }));
    // The pointer is kept past the lock on purpose, with a copy of its text, to be compared after
    // the provider has left the registry.
    rule_provider *taken;
    std::string description;
    {
        module_lock l;
        taken = get_rule_provider("tt:FieldDetector");
        description = taken->description;
    }
    b.stop();
    ASSERT_TRUE(wait_for([] {
        return !has_type("tt:FieldDetector");
    }));
    EXPECT_TRUE(has_type("tt:LineDetector")) << "the other provider stays";
    {
        module_lock l;
        EXPECT_EQ(description, taken->description) << "a record taken before stays readable";
        EXPECT_STREQ(taken->options_name, "Field");
    }
    // Returning under the same name and with the same types must register the type again.
    ASSERT_TRUE(b.start(bus, conn, "B", dir.file("b.ini"), {"--types", "tt:FieldDetector"}));
    EXPECT_TRUE(wait_for([] {
        return has_type("tt:FieldDetector");
    }));
}

// A recording provider shows what really crosses the bus: the method called, the token, the
// document and the list of names.
TEST_F(LibraryTest, RuleCallsCarryTokenDocumentAndNames)
{
    fake_provider rec("Recorder", fake_provider::ACCEPT, {"tt:FakeDetector"});
    ASSERT_TRUE(rec.start(bus.address));
    start_library();
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:FakeDetector");
    }));

    // The non-ASCII letter, the line break, the tab and the escaped ampersand would each show a
    // document that was parsed and written again on its way. It has to arrive byte for byte.
    const std::string doc = "<CreateRules xmlns:tt=\"x\"><tt:Rule Name=\"r\xc3\xa9\" Type=\"tt:FakeDetector\">"
                            "<tt:Parameters>\n\t&amp;</tt:Parameters></tt:Rule></CreateRules>";
    // The empty third name is a real entry: the list ends at the null pointer, not at an empty
    // text. The names are writable arrays because the call takes char pointers without const.
    char n1[] = "a", n2[] = "b c", n3[] = "";
    char *names[] = {n1, n2, n3, nullptr};
    {
        module_lock l;
        rule_provider *p = get_rule_provider("tt:FakeDetector");
        EXPECT_EQ(wsanalytics_dbus_create_rules(p, 42, doc.c_str()), 1);
        // A negative token checks that the value stays signed across the bus.
        EXPECT_EQ(wsanalytics_dbus_modify_rules(p, -3, doc.c_str()), 1);
        EXPECT_EQ(wsanalytics_dbus_delete_rules(p, 7, names), 1);
        /* refused without a call */
        EXPECT_EQ(wsanalytics_dbus_delete_rules(nullptr, 7, names), 0);
        EXPECT_EQ(wsanalytics_dbus_create_rules(nullptr, 1, doc.c_str()), 0);
        EXPECT_EQ(wsanalytics_dbus_create_rules(p, 1, nullptr), 0);
        EXPECT_EQ(wsanalytics_dbus_modify_rules(p, 1, nullptr), 0);
        // D-Bus strings must be valid UTF-8, so this text has to be turned down before a message
        // is built from it.
        EXPECT_EQ(wsanalytics_dbus_create_rules(p, 1, "\xff\xfe not UTF-8"), 0);
    }
    std::vector<fake_call> calls = rec.recorded();
    // Three accepted calls and no more: the five refused ones above left no trace at the provider.
    // The size is asserted because the checks below index the vector.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "CreateRule");
    EXPECT_EQ(calls[0].token, 42);
    EXPECT_EQ(calls[0].document, doc);
    EXPECT_EQ(calls[1].method, "ModifyRule");
    EXPECT_EQ(calls[1].token, -3);
    EXPECT_EQ(calls[1].document, doc);
    EXPECT_EQ(calls[2].method, "DeleteRules");
    EXPECT_EQ(calls[2].token, 7);
    EXPECT_EQ(calls[2].names, (std::vector<std::string>{"a", "b c", ""}));
}

// Runs the same three calls against one fake provider per kind of answer. An error reply refuses
// all three, while a plain no or a reply of the wrong type refuses create and modify but not
// delete.
TEST_F(LibraryTest, EveryKindOfNoCountsAsRefusal)
{
    struct {
        fake_provider::mode_kind mode;
        const char *type;
        // Expected from both create and modify.
        int want;
        int want_delete; /* a delete has no yes or no: only an error refuses */
    } cases[] = {
        {fake_provider::ACCEPT, "tt:Yes", 1, 1},
        {fake_provider::REFUSE, "tt:No", 0, 1},
        {fake_provider::ERROR_REPLY, "tt:Error", 0, 0},
        {fake_provider::WRONG_TYPE, "tt:Odd", 0, 1},
    };
    std::vector<std::unique_ptr<fake_provider>> fakes;
    for (const auto &c : cases) {
        // Skipping three characters drops the "tt:" prefix, so "tt:Yes" is served by a provider
        // named "Yes". The vector keeps the fakes alive until the last call has been made.
        fakes.push_back(std::make_unique<fake_provider>(c.type + 3, c.mode, std::vector<std::string>{c.type}));
        ASSERT_TRUE(fakes.back()->start(bus.address));
    }
    start_library();
    for (const auto &c : cases) {
        ASSERT_TRUE(wait_for([&] {
            return has_type(c.type);
        })) << c.type;
        // Held for the rest of this iteration alone, so the wait for the next type starts without
        // it.
        module_lock l;
        rule_provider *p = get_rule_provider(c.type);
        EXPECT_EQ(wsanalytics_dbus_create_rules(p, 1, "<d/>"), c.want) << c.type;
        EXPECT_EQ(wsanalytics_dbus_modify_rules(p, 1, "<d/>"), c.want) << c.type;
        char name[] = "r";
        char *names[] = {name, nullptr};
        EXPECT_EQ(wsanalytics_dbus_delete_rules(p, 1, names), c.want_delete) << c.type;
    }
}

// A broken description costs the type its place in the registry, while broken options cost it just
// the options.
TEST_F(LibraryTest, MalformedDescriptionsAndOptionsAreLeftOut)
{
    fake_provider odd("Odd", fake_provider::ACCEPT,
                      {"tt:Good", "tt:BadDescription", "tt:BadOptions", "tt:Doctype"});
    const std::string good_options = "<tt:IntRange xmlns:tt=\"urn:tt\"><tt:Min>2</tt:Min></tt:IntRange>";
    /* by value: the provider's thread reads it until the provider stops */
    odd.publish = [good_options](const std::string &type) -> std::pair<std::string, std::string> {
        std::string desc = "<tt:RuleDescription xmlns:tt=\"urn:tt\" Name=\"" + type + "\"/>";
        // The description is left unclosed but the options are good, so the type's absence can be
        // due to the description alone.
        if (type == "tt:BadDescription")
            return {"<tt:RuleDescription Name=\"x\"><tt:Parameters>", good_options};
        if (type == "tt:BadOptions")
            return {desc, "<tt:IntRange><a></tt:IntRange>"};
        // This text is well-formed XML, unlike the mismatched tags above; it is the document type
        // declaration with its entity that the library must not accept.
        if (type == "tt:Doctype")
            return {desc, "<!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>"};
        return {desc, good_options};
    };
    ASSERT_TRUE(odd.start(bus.address));
    start_library();
    // A type that must stay absent cannot be waited for. The other three come from the same
    // provider and stand as the sign that its answer has been taken in.
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:Good") && has_type("tt:BadOptions") && has_type("tt:Doctype");
    }));
    module_lock l;
    EXPECT_EQ(get_rule_provider("tt:BadDescription"), nullptr) << "a type is published by its description";
    ASSERT_NE(get_rule_provider("tt:Good")->options, nullptr);
    // Compared as text: valid options are kept exactly as the provider sent them.
    EXPECT_EQ(get_rule_provider("tt:Good")->options, good_options);
    EXPECT_EQ(get_rule_provider("tt:BadOptions")->options, nullptr) << "served, without options";
    EXPECT_EQ(get_rule_provider("tt:Doctype")->options, nullptr);
}

// Covers two ways of getting no answer, a fake that stays silent and a real process that is
// stopped, and checks in between that another provider can still be called.
TEST_F(LibraryTest, ProviderThatNeverAnswersIsARefusalWithinTheTimeout)
{
    g_setenv("ANALYTICS_DBUS_TIMEOUT_MS", "500", TRUE);
    // Its type still gets registered, as the wait below requires, so it is the rule call that goes
    // unanswered.
    fake_provider mute("Mute", fake_provider::SILENT, {"tt:MuteDetector"});
    ASSERT_TRUE(mute.start(bus.address));
    fake_provider other("Other", fake_provider::ACCEPT, {"tt:OtherDetector"});
    ASSERT_TRUE(other.start(bus.address));
    sample_provider sample;
    ASSERT_TRUE(sample.start(bus, conn, "Sample", dir.file("s.ini")));
    start_library();
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:MuteDetector") && has_type("tt:OtherDetector") && has_type("tt:LineDetector");
    }));

    // Makes one create call under the lock and returns how long it took. The monotonic clock
    // counts microseconds, so 512000 becomes 512 ms, and a change of the system time does not
    // disturb it.
    auto timed_create = [](const char *type, const std::string &doc, int *result) {
        module_lock l;
        gint64 t0 = g_get_monotonic_time();
        *result = wsanalytics_dbus_create_rules(get_rule_provider(type), 1, doc.c_str());
        return (g_get_monotonic_time() - t0) / 1000;
    };
    /* Loose bounds: below the 3 s the call would wait without the setting. */
    int result = -1;
    gint64 ms = timed_create("tt:MuteDetector", line_doc("CreateRules", "m"), &result);
    EXPECT_EQ(result, 0);
    EXPECT_LT(ms, 500 + 2000) << "the call waits no longer than the timeout";
    // Shows that the call did reach the provider, so the refusal came from the missing answer and
    // not from a failed send. The fake may record it late, hence the wait.
    EXPECT_TRUE(wait_for([&] {
        return mute.recorded().size() == 1u;
    }));

    timed_create("tt:OtherDetector", line_doc("CreateRules", "r1"), &result);
    EXPECT_EQ(result, 1) << "the next call to another provider works";

    // A stopped process keeps its connection and its bus name, so the call is delivered to a
    // provider that cannot reply.
    ASSERT_TRUE(sample.proc.pause()) << "the sample provider did not stop";
    ms = timed_create("tt:LineDetector", line_doc("CreateRules", "r2"), &result);
    // Resumed before the result is checked, so the process is not left stopped for the rest of the
    // test.
    sample.proc.signal(SIGCONT);
    EXPECT_EQ(result, 0);
    EXPECT_LT(ms, 500 + 2000);
}

// The provider owns its name from the start but is stopped when first asked for its types, so
// discovery has to succeed on a later attempt.
TEST_F(LibraryTest, ProviderTooSlowAtDiscoveryIsAskedAgain)
{
    g_setenv("ANALYTICS_DBUS_TIMEOUT_MS", "500", TRUE);
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", dir.file("s.ini")));
    ASSERT_TRUE(p.proc.pause()) << "the provider did not stop";
    analytics_init_dbus();
    /* The first question times out while the provider is stopped. */
    ASSERT_TRUE(wait_for(
        [&] {
            // The logged failure marks the end of the first attempt. The provider is still stopped
            // at that point, which is why the type must be missing just below.
            return log.has("GetRuleTypes failed");
        },
        30000));
    EXPECT_FALSE(has_type("tt:LineDetector"));
    // The name did not leave the bus, so no change of owner announces the provider again: the
    // library has to repeat the question by itself.
    p.proc.signal(SIGCONT);
    if (!wait_for(
            [] {
                return has_type("tt:LineDetector");
            },
            30000)) {
        /* Whether the provider was there to be asked again. */
        GVariant *types = call(conn, "Sample", "GetRuleTypes", nullptr, "(a(sssss))");
        // Signal 0 delivers nothing and just tests whether the process exists. Together with the
        // name's owner and a direct question, this tells a dead provider from a library that did
        // not ask again.
        ADD_FAILURE() << "types not found again; provider alive: " << (kill(p.proc.pid(), 0) == 0)
                      << ", its name owned: "
                      << name_has_owner(conn, std::string(PROVIDER_BUS_NAME_PREFIX) + "Sample")
                      << ", it answers GetRuleTypes: " << (types != nullptr);
        if (types)
            g_variant_unref(types);
    }
}

// Follows the rule cache through a first sync, rules added on the module's side, the provider's
// departure and the resync on its return.
TEST_F(LibraryTest, CacheFollowsWhatProvidersHold)
{
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", dir.file("s.ini")));
    // Sent straight to the provider before the library starts, so the cache can learn of these
    // rules only by asking for them.
    ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r1")));
    ASSERT_TRUE(
        send_rule(conn, "Sample", "CreateRule", 5, rule_doc("CreateRules", "r2", "tt:CellMotionDetector", "")));

    start_library();
    // The keys are name, underscore and token: r1 under token 1 gives "r1_1", r2 under token 5
    // gives "r2_5".
    ASSERT_TRUE(wait_for([] {
        return cached("r1_1") && cached("r2_5");
    }));
    auto r1 = cached("r1_1");
    EXPECT_EQ(r1->token, 1);
    EXPECT_EQ(r1->name, "r1");
    EXPECT_EQ(r1->type, "tt:LineDetector");
    EXPECT_EQ(r1->parameters, kSegments);
    EXPECT_EQ(cached("r2_5")->parameters, "");

    /* what the module adds on its own: one rule of a type the provider
     * serves but does not hold, one of a type it does not serve */
    {
        module_lock l;
        ASSERT_EQ(add_ruleconfig_to_cache(g_strdup("ghost_1"), make_rule(1, "ghost", "tt:LineDetector", "")), 1);
        ASSERT_EQ(add_ruleconfig_to_cache(g_strdup("other_1"), make_rule(1, "other", "tt:Elsewhere", "<x/>")), 1);
    }
    p.stop();
    ASSERT_TRUE(wait_for([] {
        return !has_type("tt:LineDetector");
    }));
    EXPECT_TRUE(cached("r1_1") && cached("r2_5")) << "a provider that leaves keeps its rules listed";

    // Started again with the same file, from which it must still hold r1 and r2: the resync that
    // drops the ghost rule would otherwise drop them as well.
    ASSERT_TRUE(p.start(bus, conn, "Sample", dir.file("s.ini")));
    EXPECT_TRUE(wait_for([] {
        return !cached("ghost_1");
    })) << "the provider is the authority";
    // Its type is not served by the returning provider, so that provider's list says nothing about
    // this rule and it stays.
    EXPECT_TRUE(cached("other_1"));
    EXPECT_TRUE(cached("r1_1") && cached("r2_5"));

    /* The index by token followed the resync's additions and removals. */
    auto of_token = [](gint32 token) {
        std::set<std::string> keys;
        module_lock l;
        get_foreach_rule_of_token(
            token,
            [](gpointer k, gpointer, gpointer d) {
                static_cast<std::set<std::string> *>(d)->insert(static_cast<char *>(k));
            },
            &keys);
        return keys;
    };
    EXPECT_EQ(of_token(1), (std::set<std::string>{"r1_1", "other_1"}));
    EXPECT_EQ(of_token(5), (std::set<std::string>{"r2_5"}));
    EXPECT_TRUE(of_token(2).empty());
}

// The library starts without a bus, connects when one appears, and then has to survive losing that
// bus and finding its successor.
TEST_F(LibraryTest, WaitsForTheBusAndReconnectsAfterItRestarts)
{
    bus.stop();
    analytics_init_dbus(); /* returns at once although there is no bus */
    EXPECT_NE(rule_hash, nullptr);
    // Without a bus the first sync cannot finish, so the library must not report itself idle.
    EXPECT_FALSE(analytics_wait_idle(300));

    ASSERT_TRUE(bus.start());
    // The old connection belongs to the bus that was stopped. The helpers below need one to the
    // new bus.
    g_object_unref(conn);
    conn = bus.connect();
    sample_provider p;
    ASSERT_TRUE(p.start(bus, conn, "Sample", dir.file("s.ini")));
    ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", 1, line_doc("CreateRules", "r1")));
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:LineDetector") && cached("r1_1");
    }));

    bus.stop(); /* the provider exits with its bus */
    // Waiting for the exit makes sure the old process is gone before p is started again.
    EXPECT_NE(p.proc.wait(), 0);
    ASSERT_TRUE(wait_for([] {
        return !has_type("tt:LineDetector");
    }));
    // Losing the bus clears the registry but not the rules, just as when a single provider leaves.
    EXPECT_TRUE(cached("r1_1"));

    ASSERT_TRUE(bus.start());
    g_object_unref(conn);
    conn = bus.connect();
    ASSERT_TRUE(p.start(bus, conn, "Sample", dir.file("s.ini")));
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:LineDetector");
    }));
    module_lock l;
    // Goes beyond discovery: a rule call has to get through on the new connection as well.
    EXPECT_EQ(wsanalytics_dbus_create_rules(get_rule_provider("tt:LineDetector"), 2,
                                            line_doc("CreateRules", "r9").c_str()),
              1);
}

} // namespace

// Objects are gathered from several providers at once, and the result is limited by token, by
// count and by time.
TEST_F(LibraryTest, ObjectsComeFromTheProvidersThatOfferThem)
{
    /* One provider never answers, one answers ListObjects with the wrong
     * type (as one without it would answer an unknown method): they see no
     * objects, and the one that never answers costs its timeout alone. */
    fake_provider mute("Mute", fake_provider::SILENT, {"tt:MuteDetector"});
    ASSERT_TRUE(mute.start(bus.address));
    fake_provider other("Other", fake_provider::ACCEPT, {"tt:OtherDetector"});
    ASSERT_TRUE(other.start(bus.address));
    sample_provider sample;
    ASSERT_TRUE(sample.start(bus, conn, "Sample", dir.file("s.ini"), {"--simulate"}));
    start_library();
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:MuteDetector") && has_type("tt:OtherDetector") && has_type("tt:LineDetector");
    }));
    // These coordinates are exact in binary floating point, so they can be compared for equality
    // after crossing the bus.
    for (auto [id, x, y] : {std::tuple{"walker", 0.25, -0.5}, std::tuple{"runner", -1.0, 1.0}}) {
        // The arguments are the configuration token 0, the object's id and its x and y. The call
        // waits for the reply, so both objects are in place before they are asked for. A failure
        // shows as a null result.
        GVariant *moved = g_dbus_connection_call_sync(
            conn, (std::string(PROVIDER_BUS_NAME_PREFIX) + "Sample").c_str(), PROVIDER_OBJECT_PATH,
            PROVIDER_SIMULATION_INTERFACE, PROVIDER_MOVE_OBJECT, g_variant_new("(isdd)", 0, id, x, y), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_NE(moved, nullptr);
        g_variant_unref(moved);
    }

    /* Time enough for the sample provider on a loaded machine, and still
     * below a rule call's timeout (3000 ms), which the mute one must not
     * cost. */
    const int answer_ms = 1000;
    gint64 t0 = g_get_monotonic_time();
    GArray *seen = analytics_objects_of_token(0, 8, answer_ms);
    // The bound is 1000 + 1900 = 2900 ms, which leaves room for a slow machine and still falls
    // short of the 3000 ms of a rule call.
    EXPECT_LT((g_get_monotonic_time() - t0) / 1000, answer_ms + 1900) << "one timeout, not a rule call's";
    ASSERT_EQ(seen->len, 2u);
    // A set, because the order in which the objects are returned is not part of the check.
    std::set<std::pair<double, double>> points;
    for (guint i = 0; i < seen->len; i++)
        points.insert({g_array_index(seen, analytics_object, i).x, g_array_index(seen, analytics_object, i).y});
    EXPECT_EQ(points, (std::set<std::pair<double, double>>{{0.25, -0.5}, {-1.0, 1.0}}));
    g_array_unref(seen);

    // Two objects exist, so a limit of one must cut the result short.
    seen = analytics_objects_of_token(0, 1, answer_ms);
    EXPECT_EQ(seen->len, 1u) << "no more than asked for";
    g_array_unref(seen);
    // Both objects were placed under token 0, so token 1 yields an empty array, which still has to
    // be released.
    seen = analytics_objects_of_token(1, 8, answer_ms);
    EXPECT_EQ(seen->len, 0u) << "another configuration's";
    g_array_unref(seen);
}
