/* Event brokers: the MQTT form of an event (topic, JSON payload, retain),
 * the checks of a broker's address and configuration, and how the
 * configurations are kept. */
#include "broker_store.h"
#include "mqtt_message.h"

#include <gtest/gtest.h>

namespace {

// An event with three Source items and one Data item but no Key. With the default empty operation
// it is no property. The time is 1797968627 seconds and 123000 microseconds, which the payload
// shows as 19:43:47.123Z.
event_record event(const char *topic, const char *op = "")
{
    event_record e;
    e.topic = topic;
    e.operation = op;
    e.utc_us = 1797968627123000;
    e.source = {
        {"VideoSourceConfigurationToken", "vsc"}, {"VideoAnalyticsConfigurationToken", "0"}, {"Rule", "r1"}};
    e.data = {{"ObjectId", "o1"}};
    return e;
}

// The topic is the prefix, "onvif-ej", the event's topic and then the values of the Source items,
// without their names. '&' stands before the first value and '/' between them, so A=1 and B="x y"
// end in "&1/x y". Without Source items there is no '&' part at all.
TEST(MqttMessage, Topic)
{
    struct test_case {
        const char *prefix, *topic;
        std::vector<event_item> source;
        const char *expected;
    } cases[] = {
        {"cam",
         "tns1:RuleEngine/LineDetector/Crossed",
         {{"A", "1"}, {"B", "x y"}},
         "cam/onvif-ej/RuleEngine/LineDetector/Crossed/&1/x y"},
        // Another namespace's prefix stays: only the ONVIF one is implied.
        {"cam", "acme:Lens/Failure", {{"A", "1"}}, "cam/onvif-ej/acme:Lens/Failure/&1"},
        {"site/cam", "tns1:Device/Trigger", {}, "site/cam/onvif-ej/Device/Trigger"},
        // MQTT's wildcards are left out wherever they come from.
        {"cam",
         "tns1:RuleEngine/LineDetector/Crossed",
         {{"Rule", "a#b+c"}},
         "cam/onvif-ej/RuleEngine/LineDetector/Crossed/&abc"},
    };
    for (const test_case &c : cases) {
        event_record e = event(c.topic);
        e.source = c.source;
        EXPECT_EQ(mqtt_topic(c.prefix, e), c.expected);
    }
}

// Follows a property, an event that is none, and a deleted property through the message. The JSON
// members come in the order UtcTime, Source, Key, Data, with items in the order of the record; Key
// and Data are left out when they hold nothing.
TEST(MqttMessage, Payload)
{
    event_record e = event("tns1:RuleEngine/FieldDetector/ObjectsInside", "Changed");
    e.key = {{"ObjectId", "o1"}};
    e.data = {{"IsInside", "true"}};
    mqtt_message m = mqtt_message_of("cam", e);
    EXPECT_EQ(m.payload,
              "{\"UtcTime\":\"2026-12-22T19:43:47.123Z\",\"Source\":{\"VideoSourceConfigurationToken\":"
              "\"vsc\",\"VideoAnalyticsConfigurationToken\":\"0\",\"Rule\":\"r1\"},\"Key\":{\"ObjectId\":"
              "\"o1\"},\"Data\":{\"IsInside\":\"true\"}}");
    EXPECT_TRUE(m.retain) << "a property is retained";

    event_record crossed = event("tns1:RuleEngine/LineDetector/Crossed");
    crossed.source = {{"Rule", "quote\" back\\ nl\n tab\t ctl\x01 é"}};
    m = mqtt_message_of("cam", crossed);
    EXPECT_EQ(m.payload, "{\"UtcTime\":\"2026-12-22T19:43:47.123Z\",\"Source\":{\"Rule\":\"quote\\\" back\\\\ "
                         "nl\\n tab\\t ctl\\u0001 é\"},\"Data\":{\"ObjectId\":\"o1\"}}");
    EXPECT_FALSE(m.retain) << "an event that is no property is not retained";

    crossed.data.clear();
    EXPECT_EQ(mqtt_payload(crossed).find("Data"), std::string::npos) << "no Data items: no Data";

    // In MQTT a retained message of zero length removes the one held for its topic, so retain has
    // to stay true although the payload is empty.
    m = mqtt_message_of("cam", event("tns1:RuleEngine/FieldDetector/ObjectsInside", "Deleted"));
    EXPECT_EQ(m.payload, "") << "a deleted property clears what the broker retains";
    EXPECT_TRUE(m.retain);
}

TEST(BrokerAddress, Parse)
{
    struct test_case {
        const char *address;
        broker_refusal refusal;
        const char *host;
        int port;
        const char *resource;
        bool tls;
    } cases[] = {
        {"mqtt://127.0.0.1:1883", broker_refusal::NONE, "127.0.0.1", 1883, "", false},
        {"mqtt://broker.example", broker_refusal::NONE, "broker.example", 1883, "", false},
        {"mqtts://broker.example", broker_refusal::NONE, "broker.example", 8883, "", true},
        {"ws://[::1]:9001/mqtt", broker_refusal::NONE, "::1", 9001, "/mqtt", false},
        {"ws://h", broker_refusal::NONE, "h", 80, "/", false},
        {"wss://h/m", broker_refusal::NONE, "h", 443, "/m", true},
        {"mqtt://h:1883/", broker_refusal::NONE, "h", 1883, "", false},
        {"http://h:1883", broker_refusal::INVALID_PROTOCOL, "", 0, "", false},
        {"MQTT://h:1883", broker_refusal::NONE, "h", 1883, "", false}, // schemes are case-blind
        {"mqtt://h:1883/r", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt://u:p@h:1883", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt://h:1883?x=1", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt://h:0", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt://h:65536", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt://:1883", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"mqtt:/h", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
        {"h:1883", broker_refusal::INVALID_PROTOCOL, "", 0, "", false},
        {"", broker_refusal::INVALID_ADDRESS, "", 0, "", false},
    };
    for (const test_case &c : cases) {
        broker_address a;
        std::string why;
        ASSERT_EQ(parse_broker_address(c.address, &a, &why), c.refusal) << c.address << ": " << why;
        // A refused address has to come with a reason. Its other columns are fillers and are not
        // compared.
        if (c.refusal != broker_refusal::NONE) {
            EXPECT_FALSE(why.empty()) << c.address;
            continue;
        }
        EXPECT_EQ(a.host, c.host) << c.address;
        EXPECT_EQ(a.port, c.port) << c.address;
        EXPECT_EQ(a.resource, c.resource) << c.address;
        EXPECT_EQ(a.tls, c.tls) << c.address;
    }
}

// What the store keeps, as the host would: a text, or a write refused.
std::string kept;
// Set to make write_kept fail, as a host that cannot store would.
bool keeping_fails = false;

// Null stands for nothing kept yet. Otherwise the text is handed out as a fresh g_strdup copy, so
// kept itself cannot change through the pointer.
char *read_kept()
{
    return kept.empty() ? nullptr : g_strdup(kept.c_str());
}

// A refused write returns before the assignment, so kept still holds the last text that was
// stored.
bool write_kept(const std::string &text)
{
    if (keeping_fails)
        return false;
    kept = text;
    return true;
}

// The store is reached through static calls and outlives a single test, so each test starts from
// an empty text and a reopened store and clears it at the end.
class BrokerStoreTest : public ::testing::Test {
protected:
    // The text has to be emptied before open, which reads it and would bring back another test's
    // brokers.
    void SetUp() override
    {
        kept.clear();
        keeping_fails = false;
        open();
    }
    void TearDown() override { broker_store::clear(); }
    // The default limit of 2 lets a third address reach TOO_MANY. Tests call this again to load
    // whatever kept holds at that moment.
    static void open(size_t max = 2)
    {
        broker_settings s;
        s.max_brokers = max;
        broker_store::open(s, {read_kept, write_kept});
    }
    // A configuration that is accepted with a valid address and prefix, so a refusal comes from
    // the one thing a case changes. The client id is not set, which leaves the store to make one.
    static broker_config config(const char *address, const char *prefix = "cam")
    {
        broker_config c;
        c.address = address;
        c.topic_prefix = prefix;
        c.user = "u";
        c.password = "secret";
        c.qos = 1;
        c.filter_text = "topic\t" TEV_DIALECT_CONCRETE_SET "\t{" TEV_TOPICS_NAMESPACE "}RuleEngine//.\n";
        return c;
    }
};

TEST_F(BrokerStoreTest, KeptAcrossReopens)
{
    std::string why;
    ASSERT_EQ(broker_store::add(config("mqtt://a:1"), &why), broker_refusal::NONE) << why;
    ASSERT_EQ(broker_store::add(config("ws://b:2/m", "other"), &why), broker_refusal::NONE) << why;
    std::string first_id = broker_store::list()[0].client_id;
    // The same address again: that broker changes, keeping its client id.
    ASSERT_EQ(broker_store::add(config("mqtt://a:1", "changed"), &why), broker_refusal::NONE) << why;
    EXPECT_EQ(broker_store::add(config("mqtt://c:3"), &why), broker_refusal::TOO_MANY);

    EXPECT_NE(kept.find("secret"), std::string::npos) << "the broker's password is kept for it";
    // clear empties the list but not the kept text, so the brokers seen after open were read back
    // from it.
    broker_store::clear();
    open();
    auto brokers = broker_store::list();
    ASSERT_EQ(brokers.size(), 2u);
    EXPECT_EQ(brokers[0].address, "mqtt://a:1");
    EXPECT_EQ(brokers[0].topic_prefix, "changed");
    EXPECT_EQ(brokers[0].client_id, first_id);
    EXPECT_EQ(brokers[0].password, "secret");
    EXPECT_EQ(brokers[0].qos, 1);
    EXPECT_EQ(brokers[0].filter_text, config("x").filter_text) << "the filter text, tabs and newline, survives";
    EXPECT_EQ(brokers[1].address, "ws://b:2/m");
    EXPECT_NE(brokers[1].client_id, first_id);

    // An address not in the list is reported as UNKNOWN, and the removal of a known one has to
    // show after a reopen too.
    EXPECT_EQ(broker_store::remove("mqtt://nope:1"), broker_refusal::UNKNOWN);
    EXPECT_EQ(broker_store::remove("mqtt://a:1"), broker_refusal::NONE);
    broker_store::clear();
    open();
    ASSERT_EQ(broker_store::list().size(), 1u);
    EXPECT_EQ(broker_store::list()[0].address, "ws://b:2/m");

    // A smaller limit on start keeps the first ones, and says so.
    open(0);
    EXPECT_TRUE(broker_store::list().empty());
}

// Prefixes are refused when empty, holding an MQTT wildcard, 257 characters long or not valid
// UTF-8. The cases share one store, so a single entry slipping in would show in the checks of the
// list and the kept text at the end.
TEST_F(BrokerStoreTest, Refused)
{
    struct test_case {
        broker_config c;
        broker_refusal refusal;
    } cases[] = {
        {config("mqtt://a:1", ""), broker_refusal::INVALID_ARGUMENT},
        {config("mqtt://a:1", "cam/+"), broker_refusal::INVALID_ARGUMENT},
        {config("mqtt://a:1", "cam/#"), broker_refusal::INVALID_ARGUMENT},
        {config("mqtt://a:1", std::string(257, 'p').c_str()), broker_refusal::INVALID_ARGUMENT},
        {config("mqtt://a:1", "\xff"), broker_refusal::INVALID_ARGUMENT},
        {config("tcp://a:1"), broker_refusal::INVALID_PROTOCOL},
        {config("mqtt://a:1/r"), broker_refusal::INVALID_ADDRESS},
    };
    for (test_case &c : cases) {
        std::string why;
        EXPECT_EQ(broker_store::add(c.c, &why), c.refusal) << c.c.address << " " << c.c.topic_prefix;
        EXPECT_FALSE(why.empty());
    }
    broker_config qos = config("mqtt://a:1");
    // MQTT knows the levels 0, 1 and 2, so 3 is the first one refused.
    qos.qos = 3;
    broker_config filter = config("mqtt://a:1");
    filter.filter_text = "topic\turn:unknown\tRuleEngine\n";
    std::string why;
    EXPECT_EQ(broker_store::add(qos, &why), broker_refusal::INVALID_ARGUMENT);
    EXPECT_EQ(broker_store::add(filter, &why), broker_refusal::INVALID_FILTER);
    EXPECT_TRUE(broker_store::list().empty());
    EXPECT_TRUE(kept.empty()) << "nothing refused is kept";
}

// Adding, changing and removing each fail when the write does, and the list in memory has to stay
// as it was. The prefix is still "cam", so the change was not applied before the write was known
// to succeed.
TEST_F(BrokerStoreTest, NotStoredChangesNothing)
{
    std::string why;
    ASSERT_EQ(broker_store::add(config("mqtt://a:1"), &why), broker_refusal::NONE) << why;
    std::string before = kept;
    // Only now, since the first broker has to be stored for there to be something to change and
    // remove.
    keeping_fails = true;
    EXPECT_EQ(broker_store::add(config("mqtt://b:1"), &why), broker_refusal::NOT_STORED);
    EXPECT_EQ(broker_store::add(config("mqtt://a:1", "changed"), &why), broker_refusal::NOT_STORED);
    EXPECT_EQ(broker_store::remove("mqtt://a:1"), broker_refusal::NOT_STORED);
    ASSERT_EQ(broker_store::list().size(), 1u);
    EXPECT_EQ(broker_store::list()[0].topic_prefix, "cam");
    EXPECT_EQ(kept, before);
}

// Entry 0 has a refused scheme and entry 2 no prefix; both are dropped without costing the good
// one between them.
TEST_F(BrokerStoreTest, BadEntriesKeptAreLeftOut)
{
    kept = "[broker 0]\naddress=http://x:1\ntopic_prefix=cam\n"
           "[broker 1]\naddress=mqtt://ok:1\ntopic_prefix=cam\nqos=2\n"
           "[broker 2]\naddress=mqtt://no-prefix:1\n";
    open();
    auto brokers = broker_store::list();
    ASSERT_EQ(brokers.size(), 1u);
    EXPECT_EQ(brokers[0].address, "mqtt://ok:1");
    EXPECT_EQ(brokers[0].qos, 2);
    EXPECT_FALSE(brokers[0].client_id.empty()) << "a client id is made when none was kept";

    // Opened without a clear: text that cannot be read as a whole gives an empty list, and the
    // broker of the previous open does not stay.
    kept = "not a key file [";
    open();
    EXPECT_TRUE(broker_store::list().empty());
}

} // namespace
