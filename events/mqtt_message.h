// What an event looks like on an MQTT broker: its topic (the broker's
// TopicPrefix, "onvif-ej", the event's topic without the ONVIF namespace
// prefix, then "&" and its Source values) and its "onvif-ej" JSON payload
// (UtcTime, Source, Key, Data). Pure functions of their input.
#ifndef EVENTS_MQTT_MESSAGE_H
#define EVENTS_MQTT_MESSAGE_H

#include "event_filter.h"

#include <string>

struct mqtt_message {
    std::string topic;
    std::string payload; // empty for a property deleted (clears what the broker retains)
    bool retain = false; // property events are retained
};

std::string mqtt_topic(const std::string &topic_prefix, const event_record &e);
std::string mqtt_payload(const event_record &e);
mqtt_message mqtt_message_of(const std::string &topic_prefix, const event_record &e);

#endif
