// The XML written from events and rule descriptions (event_messages.h).
#include "event_messages.h"

#include "event_times.h"
#include "xml_escape.h"

#include <libxml/tree.h>

#include <cstring>
#include <map>

// Writes XML as text, escaping topics, names and values on the way. notification_xml turns one
// event into a notification message. topic_set_xml first gathers the topics of all descriptions
// into a tree of topic_node, through visit_described_messages, and then write_node prints that
// tree depth first. Two passes are needed because topics from different descriptions can share
// ancestors, which must appear only once.
std::string notification_xml(const event_record &e, const char *operation)
{
    // An empty override differs from null: "" drops the PropertyOperation attribute, null keeps
    // the event's own operation.
    std::string op = operation ? operation : e.operation;
    std::string x = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" TEV_DIALECT_CONCRETE_SET "\">" +
                    markup_escaped(e.topic) + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" +
                    format_utc(e.utc_us) + "\"";
    if (!op.empty())
        x += " PropertyOperation=\"" + markup_escaped(op) + "\"";
    x += ">";
    const std::pair<const char *, const std::vector<event_item> *> lists[] = {
        {"Source", &e.source}, {"Key", &e.key}, {"Data", &e.data}};
    for (const auto &l : lists) {
        // Source is written even when empty; Key and Data appear only when they have items.
        if (l.second->empty() && strcmp(l.first, "Source") != 0)
            continue;
        x += std::string("<tt:") + l.first + ">";
        for (const event_item &i : *l.second)
            x += "<tt:SimpleItem Name=\"" + markup_escaped(i.name) + "\" Value=\"" + markup_escaped(i.value) +
                 "\"/>";
        x += std::string("</tt:") + l.first + ">";
    }
    return x + "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

namespace {

// A node that is only an ancestor has an empty description. The map keeps siblings sorted, so the
// output does not depend on the order of the descriptions.
struct topic_node {
    std::map<std::string, topic_node> children;
    std::string description; // tt:MessageDescription of a topic
    std::string declaration; // xmlns of a root topic
};


void write_node(const std::string &name, const topic_node &n, std::string *out)
{
    *out += "<" + name + n.declaration;
    if (!n.description.empty())
        *out += " wstop:topic=\"true\"";
    *out += ">" + n.description;
    // Children are keyed without a prefix and take their parent's: "tns1:RuleEngine" gives
    // "tns1:". The root's declaration covers them, so theirs stay empty.
    std::string prefix = name.substr(0, name.find(':') + 1);
    for (const auto &c : n.children)
        write_node(prefix + c.first, c.second, out);
    *out += "</" + name + ">";
}

} // namespace

std::string topic_set_xml(const std::vector<std::string> &descriptions)
{
    std::map<std::string, topic_node> roots;
    visit_described_messages(descriptions, [&](const described_messages &d) {
        // Every namespace in scope of the description, for the prefixes in
        // its QName values.
        std::string decls;
        // The list is null when no namespace is in scope. Only the array is freed, as the
        // namespaces belong to the document.
        if (xmlNs **list = xmlGetNsList(d.doc, d.messages)) {
            for (xmlNs **n = list; *n; n++)
                if ((*n)->prefix)
                    decls += std::string(" xmlns:") + (const char *)(*n)->prefix + "=\"" +
                             markup_escaped((const char *)(*n)->href) + "\"";
            xmlFree(list);
        }
        // Returns a copy to be freed, or null when the attribute is absent, which is written as
        // "false".
        xmlChar *is_property = xmlGetNoNsProp(d.messages, BAD_CAST "IsProperty");
        std::string prop = is_property ? (const char *)is_property : "false";
        xmlFree(is_property);
        // The prefix is part of the root's key, so equal names under two prefixes stay separate
        // topics.
        topic_node *node = &roots[d.prefix + ":" + d.steps[0]];
        node->declaration = " xmlns:" + d.prefix + "=\"" + markup_escaped(d.ns) + "\"";
        // Missing ancestors are created on the way down. For RuleEngine/LineDetector/Crossed only
        // Crossed gets a description; if a topic is described twice, the last one replaces the
        // earlier.
        for (size_t i = 1; i < d.steps.size(); i++)
            node = &node->children[d.steps[i]];
        node->description = "<tt:MessageDescription" + decls + " IsProperty=\"" + markup_escaped(prop) + "\">" +
                            d.body + "</tt:MessageDescription>";
    });
    std::string out = "<wstop:TopicSet>";
    for (const auto &r : roots)
        write_node(r.first, r.second, &out);
    return out + "</wstop:TopicSet>";
}
