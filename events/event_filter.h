// The event service's events and filters: the event record, topics and
// topic expressions, message content filters, and the topics the rule
// descriptions name. Pure functions of their input (no state), so the tests
// can call them directly. Times are event_times.h's, the XML written from
// events and descriptions event_messages.h's.
#ifndef EVENTS_EVENT_FILTER_H
#define EVENTS_EVENT_FILTER_H

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define TEV_NAMESPACE "http://www.onvif.org/ver10/events/wsdl"
#define TEV_TOPICS_NAMESPACE "http://www.onvif.org/ver10/topics"
#define TEV_DIALECT_CONCRETE_SET "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
#define TEV_DIALECT_CONCRETE "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"
#define TEV_DIALECT_SIMPLE "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple"
#define TEV_DIALECT_ITEM_FILTER "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
#define TEV_DIALECT_XPATH "http://www.w3.org/TR/1999/REC-xpath-19991116"

// One event as the service keeps it.
struct event_item {
    std::string name, value;
};
struct event_record {
    gint32 token = 0;
    std::string rule;
    std::string topic;     // "tns1:RuleEngine/LineDetector/Crossed"
    std::string operation; // Initialized, Changed, Deleted or ""
    gint64 utc_us = 0;
    std::vector<event_item> source, key, data;
};

// A topic: its namespace and its steps from the root.
struct parsed_topic {
    std::string ns;
    std::vector<std::string> steps;
};
// A topic text with the prefix tns1 (the ONVIF topic namespace); another
// prefix is kept as the namespace text "?prefix".
parsed_topic parse_topic(const std::string &text);

// One alternative of a topic expression: a topic, and whether its
// descendants match too ("//." after it).
struct topic_path {
    parsed_topic topic;
    bool descendants = false;
};

struct content_filter; // a compiled XPath expression and its namespaces

// A subscription's filter. Every topic expression must match (each one
// matches when one of its "|" alternatives does), and every message
// content expression must be true. No expression: every event.
struct event_filter {
    std::vector<std::vector<topic_path>> topics;
    std::vector<std::shared_ptr<content_filter>> contents;
};

// Why a filter is refused: the WS-BaseNotification fault it stands for.
enum class filter_fault {
    NONE,
    INVALID_FILTER,
    TOPIC_EXPRESSION_DIALECT_UNKNOWN,
    INVALID_TOPIC_EXPRESSION,
    INVALID_MESSAGE_CONTENT_EXPRESSION,
    INVALID_PRODUCER_PROPERTIES_EXPRESSION,
};

// Reads the filter text of bindings/events.h (tev__FilterText). Returns
// filter_fault::NONE and fills *out, or the fault with *why (and, for an
// element the filter may not hold, its namespace and name).
filter_fault parse_filter(const char *text, event_filter *out, std::string *why,
                          std::string *unknown_ns = nullptr, std::string *unknown_name = nullptr);
// The namespace, local name and prefix of the root element of literal XML
// (the namespace "" when the text does not declare its prefix); false when
// it is not XML.
bool literal_element_name(const char *xml, std::string *ns, std::string *name, std::string *prefix = nullptr);

bool topic_matches(const event_filter &filter, const parsed_topic &topic);

// The event's tt:Message as an XML document, for content filters.
struct message_document;
std::shared_ptr<message_document> message_doc(const event_record &e);
bool content_matches(const event_filter &filter, const message_document *doc);

// One tt:Messages element of a rule description, with its topic read.
struct _xmlDoc;
struct _xmlNode;
struct described_messages {
    _xmlDoc *doc;
    _xmlNode *messages;
    std::string prefix;             // of the topic
    std::string ns;                 // the prefix's namespace
    std::vector<std::string> steps; // the topic's steps from its root
    std::string body;               // the elements but ParentTopic, as XML text
};
// Calls `fn` for each tt:Messages element of the descriptions (whole
// tt:RuleDescription elements) whose ParentTopic is a topic (a declared
// prefix and NCName steps).
void visit_described_messages(const std::vector<std::string> &descriptions,
                              const std::function<void(const described_messages &)> &fn);

// The topics the rule descriptions (whole tt:RuleDescription elements)
// name: each tt:Messages ParentTopic.
std::vector<parsed_topic> described_topics(const std::vector<std::string> &descriptions);
// True when every topic expression of the filter names topics in `topics`
// (a topic or one of its ancestors); else false with the first that names
// none in *unknown ("{namespace}Step/Step").
bool topics_described(const event_filter &filter, const std::vector<parsed_topic> &topics, std::string *unknown);


#endif
