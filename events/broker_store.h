// The event brokers the device publishes its events to: their
// configurations as AddEventBroker gave them, checked, and kept as one text
// (a GKeyFile, one group per broker) where the module keeps its state (the
// host's, in the daemon's state folder: a file of mode 600, since the
// brokers' passwords are in it) so that they survive a restart. One lock
// (the store's own) guards the list; the operations run on the host's
// workers, and the text is kept under the lock before a change is made in
// memory, so what is kept and the list never disagree.
#ifndef EVENTS_BROKER_STORE_H
#define EVENTS_BROKER_STORE_H

#include <glib.h>

#include <string>
#include <vector>

struct broker_config {
    std::string address;      // as given: scheme://host[:port][/resource]
    std::string topic_prefix; // prepended to every topic, never empty
    std::string user;
    std::string password;    // sent to the broker only: never logged, never answered
    std::string filter_text; // the PublishFilter as a filter text (event_filter.h); "": every event
    int qos = 0;
    std::string client_id; // made once when the broker is added, then kept
};

// What a broker's address says, for the MQTT client.
struct broker_address {
    std::string scheme; // mqtt, mqtts, ws or wss
    std::string host;   // an IPv6 address without brackets
    int port = 0;       // the scheme's default when the address names none
    std::string resource;
    bool tls = false;
};

// Why a configuration is refused: the fault AddEventBroker answers.
enum class broker_refusal {
    NONE,
    INVALID_PROTOCOL, // the scheme is not one of the four
    INVALID_ADDRESS,  // no host, a bad port, a user in the address, a resource without websocket
    INVALID_FILTER,   // the PublishFilter is not a filter the device understands
    INVALID_ARGUMENT, // an empty or wildcard TopicPrefix, QoS outside 0..2, an unsupported field
    TOO_MANY,         // as many brokers as the device keeps, and the address is new
    NOT_STORED,       // the configurations could not be kept
    UNKNOWN,          // DeleteEventBroker, GetEventBrokers: no broker of that address
};

struct broker_settings {
    size_t max_brokers = 4; // MaxEventBrokers
};

// Reads the settings from the environment (EVENTS_MAX_BROKERS); a bad
// value is logged and left at its default.
broker_settings broker_settings_from_environment();

// Where the configurations are kept: the module's state of the host
// (wsd_state_text, wsd_state_change) in the module, a stand-in in tests.
struct broker_keeping {
    char *(*read)();                        // the text kept (g_free), or NULL when none is
    bool (*write)(const std::string &text); // false: not kept (nothing changes)
};

// Reads an address; false with *why when it is not one a broker can have.
broker_refusal parse_broker_address(const std::string &address, broker_address *out, std::string *why);

namespace broker_store {

// Sets the settings and reads what is kept (configurations that no longer
// pass the checks are logged and left out). Call before the others.
void open(const broker_settings &settings, const broker_keeping &keeping);
const broker_settings &settings();

// Checks a configuration and adds it, or replaces the one of the same
// address (keeping its client id). The new list is kept first: when it
// cannot be, nothing changes (NOT_STORED).
broker_refusal add(broker_config config, std::string *why);
broker_refusal remove(const std::string &address);
// Every configuration, in the order they were added.
std::vector<broker_config> list();

// Called under the store's lock with the new list after every change (the
// publisher, which then holds the same brokers; null in tests).
extern void (*changed)(const std::vector<broker_config> &brokers);

// Empties the store in memory (tests).
void clear();

} // namespace broker_store

#endif
