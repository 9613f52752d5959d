// The daemon's takeover of three gSOAP runtime functions (gsoap_takeover.cpp):
// its start-up check and what the check can be given in place of the
// runtime, for the tests.
#pragma once

#include <string>

struct soap;

// What the start-up check found.
enum wsd_takeover_outcome {
    WSD_TAKEOVER_ON,     // the runtime's calls reach the daemon's definitions
    WSD_TAKEOVER_OFF,    // they do not: the runtime's own definitions do all
    WSD_TAKEOVER_BROKEN, // the runtime's own definitions are not to be found
};

// Where the check looks: the runtime's own definition of a name, and calls
// into the runtime that must reach the daemon's definitions of
// soap_free_temp, soap_resolve and soap_enter.
struct wsd_takeover_runtime {
    void *(*lookup)(const char *name);
    void (*probe)(struct soap *soap);
};

// The runtime as the daemon is linked with it.
wsd_takeover_runtime wsd_takeover_linked_runtime();

// Checks the takeover against `runtime` and switches it on when the check
// passes, off otherwise (then `why` says what failed). Until it is called the
// runtime's own definitions do all.
wsd_takeover_outcome wsd_takeover_start(const wsd_takeover_runtime &runtime, std::string *why);

// Whether the takeover is on: it is switched off once any message
// entered an id (SOAP encoding's id/href), until the next start.
bool wsd_takeover_active();
