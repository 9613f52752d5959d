// The host framework's own interface, used by the wsd daemon (and by tests):
// module loading and the service registry, settings of the configuration
// store and of authentication, and the state the host keeps per request.
#ifndef HOST_WSD_HOST_H
#define HOST_WSD_HOST_H

#include "wsd.h"

#include <stdsoap2.h>

#include <string>
#include <vector>

// User levels of the ONVIF default access policy.
enum wsd_user_level {
    WSD_LEVEL_ANONYMOUS = 0,
    WSD_LEVEL_USER = 1,
    WSD_LEVEL_OPERATOR = 2,
    WSD_LEVEL_ADMINISTRATOR = 3,
};

// What the host knows of the request a context is serving.
struct wsd_request_state {
    bool fault_set = false;         // a fault call set the fault
    bool authenticated = false;     // credentials checked (level valid)
    wsd_user_level level = WSD_LEVEL_ANONYMOUS;
    std::string user;               // name of the authenticated user
    std::string peer;               // client address, for logs
    bool credentials_failed = false;
};

// The request state attached to a context (created on first use).
wsd_request_state *wsd_request(struct soap *soap);
// Forgets the request state at the start of a new request.
void wsd_request_reset(struct soap *soap);

// One registered service.
struct wsd_service {
    std::string ns;
    std::string path1;
    std::string path2;
    wsd_capabilities_cb capabilities = nullptr;
    int major = 0;
    int minor = 0;
    std::string conf_file;
    std::string module_path;
    int (*serve)(struct soap *) = nullptr;
};

// Loads a module, runs the registration callbacks it handed over and records
// its registrations. Returns false (logged) when it cannot be loaded.
bool wsd_load_module(const char *path);
// The registered services, in registration order.
const std::vector<wsd_service> &wsd_services(void);
// The service that owns a namespace, or null.
const wsd_service *wsd_service_for_namespace(const char *ns);
// True when a path (without the leading slash) was registered by a service.
bool wsd_path_registered(const char *path);
// Runs a service's capabilities callback and returns the element it wrote
// (empty when the callback failed).
std::string wsd_service_capabilities_xml(const wsd_service &service);

// The host's namespace table (SOAP envelope, header and fault).
extern const struct Namespace *const wsd_namespaces;

// Configuration store: absolute paths are read below this folder.
void ws_conf_set_root(const char *root);
// The path a module's absolute path maps to.
std::string ws_conf_map_path(const char *path);

// Authentication settings.
struct wsd_auth_settings {
    std::string users_file;
    int max_clock_skew_s = 300;     // allowed distance of Created from the clock
    size_t nonce_memory = 4096;     // nonces remembered for replay detection
    int failure_delay_ms = 500;     // delay added per recent failed login of an address
    int failure_window_s = 60;
    int failure_delay_max_ms = 5000;
    std::string digest_realm = "wsd";
};
// Loads the users file; false (logged) when it is missing, malformed or
// readable by others.
bool wsd_auth_configure(const wsd_auth_settings &settings);

// Maps a SOAP error left on the context into an ONVIF fault before it is
// sent: the fault calls' faults stay as set; an operation that failed without
// one becomes env:Receiver / ter:Action with the recorded error.
void wsd_prepare_fault(struct soap *soap, bool in_operation);

// Sets the ONVIF fault of an unknown action (env:Receiver / ter:ActionNotSupported).
int wsd_fault_action_not_supported(struct soap *soap);

#endif
