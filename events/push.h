// Push delivery of the event service: the messages of push subscriptions
// (held in the subscription store, pull_points.h) posted as WS-BaseNotification
// Notify requests to each subscription's consumer by a sender thread of its
// own, so that a slow or failing consumer holds up no other delivery.
#ifndef EVENTS_PUSH_H
#define EVENTS_PUSH_H

#include <glib.h>

#include <string>

struct push_settings {
    gint64 connect_timeout_ms = 5000; // to reach the consumer
    gint64 send_timeout_ms = 10000;   // for a whole Notify, connection included
    gint64 give_up_ms = 120000;       // a consumer failing this long ends its subscription
    int batch = 10;                   // most messages in one Notify
    // Where consumers may be: blank- or comma-separated networks
    // ADDRESS/BITS, each allowed or, with a leading '!', refused; the longest
    // that holds an address decides (none: refused).
    std::string networks = "0.0.0.0/0 ::/0 !0.0.0.0/8 !127.0.0.0/8 !169.254.0.0/16 !::/128 !::1/128 !fe80::/10";
};

// Reads the settings from the environment (EVENTS_PUSH_CONNECT_TIMEOUT_MS,
// EVENTS_PUSH_SEND_TIMEOUT_MS, EVENTS_PUSH_GIVE_UP_S, EVENTS_PUSH_BATCH,
// EVENTS_PUSH_NETWORKS); bad values are logged and left at their defaults.
push_settings push_settings_from_environment();

namespace push {

// Takes the settings; false with the reason when the networks are not
// understood (the defaults stay).
bool configure(const push_settings &settings, std::string *error);

// True when `address` may be a consumer: an http:// URL with a host (a port
// is optional), and, when the host is an address, one the networks allow
// (a host name is checked against them when it is connected to). Else false
// with the reason.
bool consumer_acceptable(const std::string &address, std::string *why);

// True when the networks allow the numeric address (IPv4 or IPv6 text).
bool address_allowed(const std::string &address);

// A consumer's address as the log may show it (no user name or password).
std::string shown(const std::string &address);

// Starts the sender thread if it is not running.
void start();
// Stops it (transfers under way are abandoned).
void stop();

} // namespace push

#endif
