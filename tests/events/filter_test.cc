/* Topic and message content filters, durations and times, and the texts the
 * event service writes. */
#include "event_filter.h"
#include "event_messages.h"
#include "event_times.h"

#include <gtest/gtest.h>

namespace {

// Filter expressions name a topic's namespace in braces, not by a prefix such as tns1. The root
// step has to carry it; later steps may repeat it.
const std::string TOPICS = "{" TEV_TOPICS_NAMESPACE "}";

// One line of filter text: the kind, the dialect and the expression, separated by tabs and ended
// by a newline. Several such lines joined make one filter.
std::string topic_line(const std::string &expr, const char *dialect = TEV_DIALECT_CONCRETE_SET)
{
    return std::string("topic\t") + dialect + "\t" + expr + "\n";
}

// An event with Source, Key and Data filled, so content filters can look in each part. The rule is
// put both in its own field and in the Source item "Rule", which is the one the XPath cases find.
event_record event(const char *topic, const char *rule, const char *op = "")
{
    event_record e;
    e.token = 0;
    e.rule = rule;
    e.topic = topic;
    e.operation = op;
    e.utc_us = 1797968627123000;
    e.source = {{"VideoAnalyticsConfigurationToken", "0"}, {"Rule", rule}};
    e.key = {{"ObjectId", "o1"}};
    e.data = {{"IsInside", "true"}};
    return e;
}

// Each row holds an expression and whether the three topics match it. A plain path matches just
// that topic, so "RuleEngine" matches none of them; "//." takes in the topic and all below it, and
// '|' joins alternatives. The foreign topic has the same steps under another prefix and must not
// match, as namespaces are compared and not names alone.
TEST(TopicFilter, Matches)
{
    const parsed_topic crossed = parse_topic("tns1:RuleEngine/LineDetector/Crossed");
    const parsed_topic inside = parse_topic("tns1:RuleEngine/FieldDetector/ObjectsInside");
    const parsed_topic foreign = parse_topic("acme:RuleEngine/LineDetector/Crossed");
    struct test_case {
        std::string expr;
        bool crossed, inside, foreign;
    } cases[] = {
        {TOPICS + "RuleEngine//.", true, true, false},
        {TOPICS + "RuleEngine", false, false, false},
        {TOPICS + "RuleEngine/LineDetector/Crossed", true, false, false},
        {TOPICS + "RuleEngine/" + TOPICS + "LineDetector/Crossed", true, false, false},
        {TOPICS + "RuleEngine/LineDetector", false, false, false},
        {TOPICS + "RuleEngine/LineDetector//.", true, false, false},
        {TOPICS + "RuleEngine/LineDetector/Crossed//.", true, false, false},
        {TOPICS + "RuleEngine/LineDetector/Crossed|" + TOPICS + "RuleEngine/FieldDetector//.", true, true, false},
        {TOPICS + "Device//.", false, false, false},
        {"{http://other}RuleEngine//.", false, false, false},
    };
    for (const test_case &c : cases) {
        event_filter f;
        std::string why;
        ASSERT_EQ(parse_filter(topic_line(c.expr).c_str(), &f, &why), filter_fault::NONE) << c.expr << why;
        EXPECT_EQ(topic_matches(f, crossed), c.crossed) << c.expr;
        EXPECT_EQ(topic_matches(f, inside), c.inside) << c.expr;
        EXPECT_EQ(topic_matches(f, foreign), c.foreign) << c.expr;
    }
    event_filter none;
    EXPECT_TRUE(topic_matches(none, crossed)) << "no filter: every topic";

    // Alternatives inside one line widen a filter, while a second line narrows it. Crossed
    // satisfies the first line but not FieldDetector//. in the second, so it fails; ObjectsInside
    // satisfies both.
    event_filter both;
    std::string why;
    ASSERT_EQ(
        parse_filter(
            (topic_line(TOPICS + "RuleEngine//.") + topic_line(TOPICS + "RuleEngine/FieldDetector//.")).c_str(),
            &both, &why),
        filter_fault::NONE);
    EXPECT_FALSE(topic_matches(both, crossed)) << "every topic expression must match";
    EXPECT_TRUE(topic_matches(both, inside));
}

// Which fault each bad line gives, always with a reason. One bad alternative, even an empty one
// after '|', refuses the whole expression. "//" is accepted only as the closing "//.", and a step
// may not change to another namespace than its root. An unknown dialect has a fault of its own for
// topics, while for content it counts as an invalid content expression.
TEST(TopicFilter, Refused)
{
    struct test_case {
        std::string text;
        filter_fault fault;
    } cases[] = {
        {topic_line(TOPICS + "RuleEngine", "http://example.com/dialect"),
         filter_fault::TOPIC_EXPRESSION_DIALECT_UNKNOWN},
        {topic_line(TOPICS + "RuleEngine/*"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(TOPICS + "RuleEngine//LineDetector"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line("{?nope}RuleEngine"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line("xyz"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line("RuleEngine/" + TOPICS + "LineDetector"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(TOPICS + "RuleEngine//.|xyz"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(""), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(TOPICS + "RuleEngine|"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(TOPICS + "RuleEngine/{http://other}LineDetector"), filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(TOPICS + "RuleEngine/LineDetector", TEV_DIALECT_SIMPLE),
         filter_fault::INVALID_TOPIC_EXPRESSION},
        {topic_line(std::string(5000, 'a')), filter_fault::INVALID_TOPIC_EXPRESSION},
        {"content\t" TEV_DIALECT_ITEM_FILTER
         "\tboolean(//tt:SimpleItem[@Name=]\ttt\thttp://www.onvif.org/ver10/schema\n",
         filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION},
        {"content\t" TEV_DIALECT_ITEM_FILTER "\tboolean(//zz:SimpleItem)\n",
         filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION},
        {"content\thttp://example.com/x\ttrue()\n", filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION},
        {"producer\thttp://example.com/x\n", filter_fault::INVALID_PRODUCER_PROPERTIES_EXPRESSION},
        {"unknown\thttp://example.com\tThing\n", filter_fault::INVALID_FILTER},
    };
    for (const test_case &c : cases) {
        event_filter f;
        std::string why;
        EXPECT_EQ(parse_filter(c.text.c_str(), &f, &why), c.fault) << c.text;
        EXPECT_FALSE(why.empty());
    }
    // The counterpart of the refused path above: the simple dialect accepts a root topic alone, so
    // there it was the path that was refused and not the dialect.
    event_filter f;
    std::string why;
    EXPECT_EQ(parse_filter(topic_line(TOPICS + "RuleEngine", TEV_DIALECT_SIMPLE).c_str(), &f, &why),
              filter_fault::NONE);
}

// XPath conditions on the message: items by name and value, bound to Source, Key or Data by the
// parent step, and joined with and, or and not. ElementItem finds nothing, because the event has
// only simple items.
TEST(content_filter, ItemFilterForms)
{
    // A content line goes on after the expression with a prefix and its namespace as further tab
    // fields. Without them tt: could not be resolved and the line would be refused, as zz: is in
    // the test of refused filters.
    const std::string tt = "\ttt\thttp://www.onvif.org/ver10/schema";
    struct test_case {
        const char *expr;
        bool matches;
    } cases[] = {
        {"boolean(//tt:SimpleItem[@Name=\"Rule\" and @Value=\"r1\"])", true},
        {"boolean(//tt:SimpleItem[@Name=\"Rule\" and @Value=\"r2\"])", false},
        {"boolean(//tt:Source/tt:SimpleItem[@Name=\"VideoAnalyticsConfigurationToken\" and @Value=\"0\"])", true},
        {"boolean(//tt:Key/tt:SimpleItem[@Name=\"ObjectId\" and @Value=\"o1\"])", true},
        {"boolean(//tt:Data/tt:SimpleItem[@Name=\"IsInside\" and @Value=\"false\"])", false},
        {"boolean(//tt:SimpleItem[@Name=\"Rule\" and @Value=\"r2\"] or //tt:SimpleItem[@Name=\"Rule\" and @Value=\"r1\"])",
         true},
        {"boolean(//tt:SimpleItem[@Name=\"Rule\" and @Value=\"r1\"] and //tt:SimpleItem[@Name=\"ObjectId\" and @Value=\"o2\"])",
         false},
        {"not(boolean(//tt:SimpleItem[@Name=\"Rule\" and @Value=\"r2\"]))", true},
        {"boolean(//tt:ElementItem)", false},
    };
    event_record e = event("tns1:RuleEngine/FieldDetector/ObjectsInside", "r1", "Changed");
    // Built once and matched by every case. doc owns the document and has to live to the end of
    // the loop, as content_matches gets only the bare pointer.
    auto doc = message_doc(e);
    for (const test_case &c : cases) {
        event_filter f;
        std::string why;
        std::string line = std::string("content\t" TEV_DIALECT_ITEM_FILTER "\t") + c.expr + tt + "\n";
        ASSERT_EQ(parse_filter(line.c_str(), &f, &why), filter_fault::NONE) << c.expr << why;
        EXPECT_EQ(content_matches(f, doc.get()), c.matches) << c.expr;
    }
}

// Durations in milliseconds: PT1H2M3.25S is 3600000 + 120000 + 3250 = 3723250. Refused are a
// negative sign, a number without a unit, a fraction on anything but seconds as in PT1.5M, seconds
// without the T, a P or T with nothing after it, and trailing text. Blanks around the text are
// accepted.
TEST(Times, DurationsAndDates)
{
    struct test_case {
        const char *text;
        bool ok;
        gint64 ms;
    } cases[] = {
        {"PT60S", true, 60000},  {"PT1M", true, 60000},
        {"PT0.5S", true, 500},   {"PT1H2M3.25S", true, 3723250},
        {"P1D", true, 86400000}, {"P1DT1S", true, 86401000},
        {"PT0S", true, 0},       {" PT5S ", true, 5000},
        {"P", false, 0},         {"PT", false, 0},
        {"-PT5S", false, 0},     {"PT5", false, 0},
        {"5S", false, 0},        {"PT1.5M", false, 0},
        {"P1S", false, 0},       {"PT1S2", false, 0},
        {"", false, 0},          {"PT1STT", false, 0},
    };
    for (const test_case &c : cases) {
        // Starts at -1, so for PT0S the expected 0 can only have been written by the parser.
        gint64 ms = -1;
        EXPECT_EQ(parse_duration_ms(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    // In microseconds, the same moment as 2026-12-22T19:43:47Z. A duration is added to it, while a
    // date gives its own time whatever now is.
    const gint64 now = 1797968627000000;
    gint64 at = 0;
    ASSERT_TRUE(parse_time_or_duration("PT10S", now, &at));
    EXPECT_EQ(at, now + 10 * G_USEC_PER_SEC);
    // Half a second is 500000 microseconds on top of 1797968627000000.
    ASSERT_TRUE(parse_time_or_duration("2026-12-22T19:43:47.5Z", now, &at));
    EXPECT_EQ(at, 1797968627500000);
    // 20:43:47 at one hour ahead of UTC is 19:43:47 UTC, the value of now.
    ASSERT_TRUE(parse_time_or_duration("2026-12-22T20:43:47+01:00", now, &at));
    EXPECT_EQ(at, 1797968627000000);
    ASSERT_TRUE(parse_time_or_duration("2026-12-22T19:43:47", now, &at)) << "no zone: UTC";
    EXPECT_EQ(at, 1797968627000000);
    EXPECT_FALSE(parse_time_or_duration("tomorrow", now, &at));
    // A null text is refused and does not count as a time.
    EXPECT_FALSE(parse_time_or_duration(nullptr, now, &at));
    // Times are written to the millisecond, so the last 456 microseconds are lost.
    EXPECT_EQ(format_utc(1797968627123456), "2026-12-22T19:43:47.123Z");
    // Durations are written in seconds alone, so two minutes are PT120S and not PT2M. A remainder
    // gets three digits: 1500 ms is PT1.500S.
    EXPECT_EQ(format_duration_ms(120000), "PT120S");
    EXPECT_EQ(format_duration_ms(1500), "PT1.500S");
}

// The XML of a notification first, then the topic set made from rule descriptions, and last the
// check of a filter against the topics described.
TEST(Texts, NotificationAndTopicSet)
{
    event_record e = event("tns1:RuleEngine/FieldDetector/ObjectsInside", "a<b&\"c\"", "Changed");
    std::string x = notification_xml(e);
    EXPECT_NE(x.find("<wsnt:Topic Dialect=\"" TEV_DIALECT_CONCRETE_SET
                     "\">tns1:RuleEngine/FieldDetector/ObjectsInside"
                     "</wsnt:Topic>"),
              std::string::npos);
    EXPECT_NE(x.find("UtcTime=\"2026-12-22T19:43:47.123Z\" PropertyOperation=\"Changed\""), std::string::npos);
    EXPECT_NE(x.find("Value=\"a&lt;b&amp;&quot;c&quot;\""), std::string::npos) << x;
    // The second argument takes the place of the event's own operation, here "Changed".
    EXPECT_NE(notification_xml(e, "Initialized").find("PropertyOperation=\"Initialized\""), std::string::npos);
    event_record plain = event("tns1:RuleEngine/LineDetector/Crossed", "r");
    // The helper fills Key for every event, so it has to be emptied to see that the element is
    // then left out.
    plain.key.clear();
    std::string p = notification_xml(plain);
    EXPECT_EQ(p.find("PropertyOperation"), std::string::npos);
    EXPECT_EQ(p.find("<tt:Key>"), std::string::npos) << "an empty Key is left out";

    const std::string desc =
        "<tt:RuleDescription xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""
        " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" Name=\"tt:LineDetector\"><tt:Parameters/>"
        "<tt:Messages IsProperty=\"false\"><tt:Source><tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/>"
        "</tt:Source><tt:ParentTopic>tns1:RuleEngine/LineDetector/Crossed</tt:ParentTopic></tt:Messages>"
        "</tt:RuleDescription>";
    // The same description twice with broken XML between: the broken text is passed over and the
    // repeated topic merged into one.
    std::string set = topic_set_xml({desc, "<not xml", desc});
    // The steps of the ParentTopic path become nested elements, the last one marked as a topic and
    // holding the message description.
    EXPECT_NE(set.find("<tns1:RuleEngine xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tns1:LineDetector>"
                       "<tns1:Crossed wstop:topic=\"true\"><tt:MessageDescription"),
              std::string::npos)
        << set;
    EXPECT_NE(set.find("xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""), std::string::npos)
        << "QName values keep their prefix";
    EXPECT_NE(set.find("IsProperty=\"false\"><tt:Source>"), std::string::npos) << set;
    // ParentTopic only says where the description belongs and is not copied into the set.
    EXPECT_EQ(set.find("ParentTopic"), std::string::npos);
    // The first "Crossed" is in the opening tag. The next one found beyond it has to be the last
    // in the text, the closing tag, so a second element for the topic would fail.
    EXPECT_EQ(set.find("Crossed", set.find("Crossed") + 20), set.rfind("Crossed")) << "one topic, once";

    // The topics a filter may name: those described, and their ancestors.
    std::vector<parsed_topic> topics = described_topics({desc, "<not xml"});
    // The text that is not XML adds no topic and does not stop the others.
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics[0].ns, TEV_TOPICS_NAMESPACE);
    EXPECT_EQ(topics[0].steps, (std::vector<std::string>{"RuleEngine", "LineDetector", "Crossed"}));
    struct {
        std::string expr;
        bool described;
    } cases[] = {
        {TOPICS + "RuleEngine", true},
        {TOPICS + "RuleEngine//.", true},
        {TOPICS + "RuleEngine/LineDetector/Crossed", true},
        {TOPICS + "RuleEngine/LineDetector/Crossed|" + TOPICS + "RuleEngine/Nope", false},
        {TOPICS + "Nope/Nothing", false},
        {TOPICS + "RuleEngine/LineDetector/Crossed/Deeper", false},
        {"{http://other}RuleEngine", false},
    };
    // These expressions all parse, so it is topics_described that decides. Every alternative has
    // to be described: RuleEngine/Nope fails the filter though Crossed beside it is known. Steps
    // below a described topic are unknown too. The text in unknown is filled exactly when the
    // answer is false.
    for (const auto &c : cases) {
        event_filter f;
        std::string why, unknown;
        ASSERT_EQ(parse_filter(topic_line(c.expr).c_str(), &f, &why), filter_fault::NONE) << c.expr;
        EXPECT_EQ(topics_described(f, topics, &unknown), c.described) << c.expr;
        EXPECT_EQ(unknown.empty(), c.described) << c.expr;
    }
}

} // namespace
