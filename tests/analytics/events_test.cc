/* The library follows the providers' RuleEvent signal and hands the events
 * to subscribers on a thread of its own: in order, never from a peer that
 * is not a provider, and without holding up its D-Bus work while a
 * subscriber is slow. */
#include "analytics_events.h"
#include "library_fixture.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace harness;

/* Defined by the module that links the library. */
GMutex cache_mutex;

namespace {

// Shared by the test thread and the thread that runs collect(): m guards events and holding, while
// hold is atomic because the test changes it without taking m. It has to outlive the subscription,
// since the subscriber gets its bare address.
struct seen_events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events; /* "rule topic operation data..." */
    std::atomic<bool> hold{false};
    bool holding = false;
};

// Flattens an event into one line, data items before source items, so that a test can compare it
// as a string. Empty fields keep their separator: an event of rule "centre" with no operation
// reads "centre", the topic, two spaces, then "ObjectId=o".
void collect(const analytics_event *e, void *data)
{
    auto *s = static_cast<seen_events *>(data);
    std::unique_lock<std::mutex> l(s->m);
    std::string text = std::string(e->rule) + " " + e->topic + " " + e->operation;
    for (size_t i = 0; i < e->n_data; i++)
        text += std::string(" ") + e->data[i].name + "=" + e->data[i].value;
    for (size_t i = 0; i < e->n_source; i++)
        text += std::string(" ") + e->source[i].name + "=" + e->source[i].value;
    // The text is stored before the stall below, so wait_events() can already count an event whose
    // callback has not returned.
    s->events.push_back(text);
    s->cv.notify_all();
    while (s->hold) { /* a slow subscriber */
        s->holding = true;
        // Waiting releases m, so the test can read events during the stall. Clearing hold notifies
        // nobody; the 10 ms timeout is what makes the loop look at it again.
        s->cv.wait_for(l, std::chrono::milliseconds(10));
    }
    s->holding = false;
}

// True once at least n events are stored, false after 10 seconds. Events that came before the call
// count too. More than n also passes, so callers that need an exact number compare the size
// afterwards.
bool wait_events(seen_events &s, size_t n)
{
    std::unique_lock<std::mutex> l(s.m);
    return s.cv.wait_for(l, std::chrono::seconds(10), [&] {
        return s.events.size() >= n;
    });
}

// Moves a simulated object on the provider "Sim" and waits for the reply, so consecutive calls
// reach the provider in order. A failed ASSERT here leaves just this helper; the calling test runs
// on.
void move(GDBusConnection *c, const char *object, double x, double y)
{
    GError *err = nullptr;
    GVariant *r = g_dbus_connection_call_sync(c, (std::string(PROVIDER_BUS_NAME_PREFIX) + "Sim").c_str(),
                                              PROVIDER_OBJECT_PATH, PROVIDER_SIMULATION_INTERFACE, "MoveObject",
                                              g_variant_new("(isdd)", 0, object, x, y), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(r, nullptr) << err->message;
    g_variant_unref(r);
}

// A vertical segment at x = 0 from y = -1 to y = 1: an object going from x = 0.5 to x = -0.5 at y
// = 0 crosses it.
const char kLine[] =
    "<CreateRules xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Rule Name=\"centre\" Type=\"tt:LineDetector\">"
    "<tt:Parameters><tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0\" y=\"-1\"/>"
    "<tt:Point x=\"0\" y=\"1\"/></tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule></CreateRules>";

TEST_F(LibraryTest, RuleEventsReachSubscribersInOrder)
{
    sample_provider sim;
    ASSERT_TRUE(sim.start(bus, conn, "Sim", dir.file("sim.ini"), {"--simulate", "--types", "tt:LineDetector"}));
    seen_events seen;
    // Subscribed before the library starts, so that no early event is missed. A real id is above
    // 0, as 0 is the answer to a subscription without a callback.
    unsigned id = analytics_events_subscribe(collect, &seen);
    ASSERT_GT(id, 0u);
    EXPECT_EQ(analytics_events_subscribe(nullptr, nullptr), 0u);
    start_library();
    // The library has to know the provider before the moves, or it would have no reason to accept
    // its signals.
    ASSERT_TRUE(wait_for([] {
        return has_type("tt:LineDetector");
    }));
    GVariant *r = call(conn, "Sim", "CreateRule", g_variant_new("(is)", 0, kLine), "(bs)");
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);

    /* A peer that is not a provider cannot make events. */
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        conn, nullptr, PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE, "RuleEvent",
        g_variant_new("(issxs@a(ss)@a(ss)@a(ss))", 0, "fake", "tns1:RuleEngine/LineDetector/Crossed", gint64(0),
                      "", g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0)),
        nullptr));

    seen.hold = true; /* the subscriber stalls on the first event */
    // The first move only places the object to the right of the line. The three after it go to
    // -0.5, 0.5 and -0.5, each a crossing, which makes three events from four moves.
    move(conn, "o", 0.5, 0);
    move(conn, "o", -0.5, 0);
    ASSERT_TRUE(wait_events(seen, 1));
    move(conn, "o", 0.5, 0.1);
    move(conn, "o", -0.5, 0.1);
    /* Meanwhile the library keeps following the bus. */
    sample_provider other;
    // Started while collect() is still stalled: its type can turn up only if the library's bus
    // work does not wait for the subscriber.
    ASSERT_TRUE(other.start(bus, conn, "Other", dir.file("other.ini"), {"--types", "tt:FieldDetector"}));
    EXPECT_TRUE(wait_for([] {
        return has_type("tt:FieldDetector");
    })) << "a slow subscriber holds up discovery";
    seen.hold = false;
    ASSERT_TRUE(wait_events(seen, 3));
    {
        std::lock_guard<std::mutex> l(seen.m);
        // The exact count matters because wait_events() accepts more. The forged signal was sent
        // before the moves, so had it been accepted it would show up here as an extra event.
        ASSERT_EQ(seen.events.size(), 3u);
        EXPECT_EQ(seen.events[0],
                  "centre tns1:RuleEngine/LineDetector/Crossed  ObjectId=o "
                  "VideoSourceConfigurationToken= VideoAnalyticsConfigurationToken=0 Rule=centre");
        EXPECT_EQ(seen.events[1], seen.events[0]);
        EXPECT_EQ(seen.events[2], seen.events[0]);
    }
    analytics_events_unsubscribe(id);
    // The object was left at x = -0.5, so this is another crossing and would give a fourth event
    // if the subscription were still alive.
    move(conn, "o", 0.5, 0);
    // There is nothing to wait for when no event is expected, so a late one gets a fixed 300 ms to
    // arrive.
    g_usleep(300 * 1000);
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_EQ(seen.events.size(), 3u) << "no event after unsubscribing";
}

// A square from -0.5 to 0.5 on both axes: (0.1, 0.1) lies inside it and (0.9, 0.9) outside.
const char kField[] =
    "<CreateRules xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Rule Name=\"square\" Type=\"tt:FieldDetector\">"
    "<tt:Parameters><tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"-0.5\" y=\"-0.5\"/>"
    "<tt:Point x=\"0.5\" y=\"-0.5\"/><tt:Point x=\"0.5\" y=\"0.5\"/><tt:Point x=\"-0.5\" y=\"0.5\"/>"
    "</tt:Polygon></tt:ElementItem></tt:Parameters></tt:Rule></CreateRules>";

/* A daemon that starts after the provider learns the current states. */
TEST_F(LibraryTest, CurrentPropertyStatesOfAProviderFoundLater)
{
    sample_provider sim;
    ASSERT_TRUE(sim.start(bus, conn, "Sim", dir.file("sim.ini"), {"--simulate", "--types", "tt:FieldDetector"}));
    GVariant *r = call(conn, "Sim", "CreateRule", g_variant_new("(is)", 0, kField), "(bs)");
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    // Both moves come before start_library(), so the library cannot have heard their signals; what
    // the subscriber gets must come from asking for the current states.
    move(conn, "in", 0.1, 0.1);
    move(conn, "out", 0.9, 0.9);
    seen_events seen;
    unsigned id = analytics_events_subscribe(collect, &seen);
    start_library();
    ASSERT_TRUE(wait_events(seen, 2));
    {
        std::lock_guard<std::mutex> l(seen.m);
        // The test does not rely on which object is reported first. Sorted, "IsInside=false" comes
        // before "IsInside=true".
        std::sort(seen.events.begin(), seen.events.end());
        EXPECT_EQ(seen.events,
                  (std::vector<std::string>{
                      "square tns1:RuleEngine/FieldDetector/ObjectsInside Initialized IsInside=false "
                      "VideoSourceConfigurationToken= VideoAnalyticsConfigurationToken=0 Rule=square",
                      "square tns1:RuleEngine/FieldDetector/ObjectsInside Initialized IsInside=true "
                      "VideoSourceConfigurationToken= VideoAnalyticsConfigurationToken=0 Rule=square"}));
    }
    analytics_events_unsubscribe(id);
}

} // namespace

/* An event another service raises (the media services' profile change)
 * reaches the subscribers as the providers' do, its texts copied; what it
 * describes is listed with the rule types, once. */
TEST_F(LibraryTest, EventsOfOtherServicesReachSubscribersAndAreDescribed)
{
    seen_events seen;
    unsigned id = analytics_events_subscribe(collect, &seen);
    start_library();
    {
        std::string token = "profile_0";
        analytics_event_item source = {"Token", token.c_str()};
        // Zeroed, so n_data is 0 and collect() never touches the null data pointer.
        analytics_event e = {};
        e.rule = "";
        e.topic = "tns1:Media/ProfileChanged";
        e.operation = "";
        e.n_source = 1;
        e.source = &source;
        analytics_events_publish(&e);
        // Both texts are short enough that common string implementations rewrite the same buffer,
        // so a kept pointer would show up as "Token=overwritten".
        token = "overwritten"; /* copied before the call returned */
        analytics_events_publish(nullptr);
    }
    ASSERT_TRUE(wait_events(seen, 1));
    {
        std::lock_guard<std::mutex> l(seen.m);
        // The leading space follows the empty rule, the double one surrounds the empty operation.
        EXPECT_EQ(seen.events, std::vector<std::string>{" tns1:Media/ProfileChanged  Token=profile_0"});
    }
    analytics_events_unsubscribe(id);

    const char description[] = "<tt:RuleDescription xmlns:tt=\"http://www.onvif.org/ver10/schema\" Name=\"x\"/>";
    analytics_events_describe(description);
    analytics_events_describe(description);
    // The list is null-terminated and belongs to the caller. The library takes cache_mutex for it,
    // so the call must not be made with that mutex held.
    char **list = analytics_rule_descriptions();
    size_t found = 0;
    for (char **d = list; d && *d; d++)
        found += strcmp(*d, description) == 0;
    g_strfreev(list);
    EXPECT_EQ(found, 1u);
}
