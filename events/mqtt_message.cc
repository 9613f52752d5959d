// The MQTT form of an event (mqtt_message.h).
#include "mqtt_message.h"

#include "event_times.h"

#include <cstdio>

namespace {

// Maps an event to an MQTT topic and a JSON payload. mqtt_message_of combines the two and adds a
// flag that is true when the event has an operation. The JSON is put together by hand, so names
// and values must go through append_json_string to stay valid.
constexpr char ONVIF_PREFIX[] = "tns1:";

// MQTT's wildcards have no place in a topic a client publishes to.
void append_topic_text(const std::string &s, std::string *out)
{
    for (char c : s)
        if (c != '#' && c != '+')
            *out += c;
}

void append_json_string(const std::string &s, std::string *out)
{
    *out += '"';
    // The bytes must be unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // fall under the c < 0x20 test. They are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            *out += "\\\"";
            break;
        case '\\':
            *out += "\\\\";
            break;
        case '\n':
            *out += "\\n";
            break;
        case '\r':
            *out += "\\r";
            break;
        case '\t':
            *out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                *out += esc;
            } else {
                *out += char(c);
            }
        }
    }
    *out += '"';
}

// Starts with a comma, so a member must already stand before it; mqtt_payload writes UtcTime first
// for that reason.
void append_items(const char *name, const std::vector<event_item> &items, std::string *out)
{
    *out += ",";
    append_json_string(name, out);
    *out += ":{";
    for (size_t i = 0; i < items.size(); i++) {
        if (i)
            *out += ",";
        append_json_string(items[i].name, out);
        *out += ":";
        append_json_string(items[i].value, out);
    }
    *out += "}";
}

} // namespace

std::string mqtt_topic(const std::string &topic_prefix, const event_record &e)
{
    std::string local = e.topic;
    // Only tns1: is removed; another prefix stays in the topic.
    if (local.compare(0, sizeof ONVIF_PREFIX - 1, ONVIF_PREFIX) == 0)
        local = local.substr(sizeof ONVIF_PREFIX - 1);
    std::string out;
    append_topic_text(topic_prefix, &out);
    out += "/onvif-ej/";
    append_topic_text(local, &out);
    for (size_t i = 0; i < e.source.size(); i++) {
        // The '&' marks where the source values begin. Prefix "cam", topic "tns1:A/B" and sources
        // 1 and 2 give "cam/onvif-ej/A/B/&1/2".
        out += i == 0 ? "/&" : "/";
        append_topic_text(e.source[i].value, &out);
    }
    return out;
}

std::string mqtt_payload(const event_record &e)
{
    // In MQTT, an empty payload published as retained removes the retained message of that topic,
    // which suits a deleted property.
    if (e.operation == "Deleted")
        return {};
    std::string out = "{";
    append_json_string("UtcTime", &out);
    out += ":";
    append_json_string(format_utc(e.utc_us), &out);
    append_items("Source", e.source, &out);
    if (!e.key.empty())
        append_items("Key", e.key, &out);
    if (!e.data.empty())
        append_items("Data", e.data, &out);
    out += "}";
    return out;
}

mqtt_message mqtt_message_of(const std::string &topic_prefix, const event_record &e)
{
    return {mqtt_topic(topic_prefix, e), mqtt_payload(e), !e.operation.empty()};
}
