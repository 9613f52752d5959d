// The MQTT publisher: one connection (Eclipse Paho's asynchronous client)
// per configured event broker, publishing the events its PublishFilter
// takes (mqtt_message.h) with the broker's QoS.
//
// Threads: event_in runs on the analytics library's delivery thread and
// only queues (a bounded queue per broker, the oldest dropped first,
// logged); the publisher thread (publisher_main) makes, connects,
// reconnects (back-off from 1 s, doubling up to a setting) and destroys
// the clients and hands them the queued messages, at most MAX_IN_FLIGHT
// per broker not yet written or acknowledged; Paho's own threads call the
// connection and delivery callbacks. One lock (the publisher's) guards the
// connections' state; no Paho call is made under it, so neither a slow
// broker nor Paho's threads can hold up the delivery thread. While a broker
// is away its events wait in its queue.
#ifndef EVENTS_MQTT_PUBLISHER_H
#define EVENTS_MQTT_PUBLISHER_H

#include "broker_store.h"
#include "event_filter.h"

#include <string>
#include <vector>

struct publisher_settings {
    size_t queue_length = 1000;  // events held per broker while it is away or slow
    gint64 retry_max_ms = 30000; // longest wait between two connection attempts
    gint64 connect_timeout_s = 10;
    std::string ca_file; // CA certificates for mqtts:// and wss:// ("": the system's)
};

// Reads the settings from the environment (EVENTS_BROKER_QUEUE_LENGTH,
// EVENTS_BROKER_RETRY_MAX_S, EVENTS_BROKER_CONNECT_TIMEOUT_S,
// EVENTS_BROKER_CA_FILE); bad values are logged and left at their defaults.
publisher_settings publisher_settings_from_environment();

namespace mqtt_publisher {

// Starts the publisher thread.
void start(const publisher_settings &settings);
// Closes every connection and joins the thread.
void stop();

// The brokers to publish to from now on: connections to brokers no longer
// listed (or whose configuration changed) are closed, new ones opened.
void set_brokers(const std::vector<broker_config> &brokers);

// An event from a provider (the delivery thread).
void event_in(const event_record &e);

// "Connected", "Connecting" or "Offline" (tev:ConnectionStatus).
std::string status(const std::string &address);

} // namespace mqtt_publisher

#endif
