// WS-Discovery (2005/04, SOAP 1.2 over UDP) for the device service: Hello
// when serving starts, Bye when it stops, ProbeMatches and ResolveMatches,
// on the interface of the daemon's address only.
#ifndef HOST_DAEMON_DISCOVERY_H
#define HOST_DAEMON_DISCOVERY_H

#include <string>
#include <vector>

struct wsd_settings;

#define WSD_DISCOVERY_NAMESPACE "http://schemas.xmlsoap.org/ws/2005/04/discovery"

// Starts answering on UDP port `port` (3702) when the settings turn
// discovery on; false, with the reason in *error, when the socket cannot be
// set up.
bool wsd_discovery_start(const wsd_settings &settings, std::string *error);
// Says Bye (when discoverable) and stops; nothing when it was not started.
void wsd_discovery_stop(void);

// What a reply is made of, and the pure parts, for the tests.
struct wsd_discovery_target {
    std::string endpoint; // urn:uuid:...
    std::vector<std::string> scopes;
    std::string xaddrs; // space-separated
    unsigned metadata_version = 1;
    bool discoverable = true;
};

enum wsd_scope_rule { WSD_MATCH_RFC3986, WSD_MATCH_STRCMP0, WSD_MATCH_UNKNOWN };
// True when the probe's scope matches the device's scope under the rule.
bool wsd_scope_matches(const std::string &probe, const std::string &target, wsd_scope_rule rule);

// A datagram read as a discovery request.
struct wsd_discovery_request {
    enum { NONE, PROBE, RESOLVE } kind = NONE;
    std::string message_id;
    bool matches = false; // the target is what it asks for
};
// Reads a datagram; kind NONE when it is neither a Probe nor a Resolve (or
// is not well-formed XML).
wsd_discovery_request wsd_discovery_read(const char *data, size_t length, const wsd_discovery_target &target);

// The d:ProbeMatch element of a match, declaring every namespace it uses
// (for an answer whose envelope does not).
std::string wsd_discovery_probe_match(const wsd_discovery_target &target);

#endif
