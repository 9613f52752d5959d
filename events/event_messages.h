// The XML the event service writes from events and rule descriptions: an
// event's notification message and the TopicSet of the described topics.
#ifndef EVENTS_EVENT_MESSAGES_H
#define EVENTS_EVENT_MESSAGES_H

#include "event_filter.h"

#include <string>
#include <vector>

// The wsnt:NotificationMessage element of an event (prefixes wsnt, tt,
// tns1 as the service's namespace table declares them). `operation`
// overrides the event's own when not null.
std::string notification_xml(const event_record &e, const char *operation = nullptr);

// The wstop:TopicSet element built from rule descriptions (whole
// tt:RuleDescription elements): a topic per tt:Messages ParentTopic, with
// its tt:MessageDescription.
std::string topic_set_xml(const std::vector<std::string> &descriptions);

#endif
