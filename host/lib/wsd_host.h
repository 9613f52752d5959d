// The host framework's own interface, used by the wsd daemon (and by tests):
// module loading and the service registry, settings of the configuration
// store and of authentication, and the state the host keeps per request.
#ifndef HOST_WSD_HOST_H
#define HOST_WSD_HOST_H

#include "nonce_memory.h"
#include "wsd.h"

#include <stdsoap2.h>

#include <glib.h>

#include <map>
#include <string>
#include <vector>

// User levels of the ONVIF default access policy.
enum wsd_user_level {
    WSD_LEVEL_ANONYMOUS = 0,
    WSD_LEVEL_USER = 1,
    WSD_LEVEL_OPERATOR = 2,
    WSD_LEVEL_ADMINISTRATOR = 3,
};

// A SOAP fault as the host sets it, before it is written in the request's
// SOAP version.
enum wsd_fault_code {
    WSD_FAULT_NONE = 0,
    WSD_FAULT_SENDER,
    WSD_FAULT_RECEIVER,
    WSD_FAULT_VERSION_MISMATCH,
    WSD_FAULT_MUST_UNDERSTAND,
};
struct wsd_fault {
    wsd_fault_code code = WSD_FAULT_NONE;
    std::vector<std::string> subcodes; // ONVIF subcodes, outermost first ("ter:InvalidArgs")
    std::string reason;
    std::string detail;            // the Detail element's content as literal XML, written as it stands
    std::string not_understood_ns; // the header block a MustUnderstand fault names
    std::string not_understood_name;
};

// What the host knows of the request a context is serving.
struct wsd_request_state {
    bool fault_set = false;     // a fault call set the fault
    bool authenticated = false; // credentials checked (level valid)
    wsd_user_level level = WSD_LEVEL_ANONYMOUS;
    std::string user; // name of the authenticated user
    std::string peer; // client address, for logs
    bool credentials_failed = false;
    std::string authorization; // the HTTP Authorization header, if any
    bool challenge = false;    // answer with HTTP 401 and digest challenges
    bool stale = false;        // the digest nonce was valid but too old
    std::string refusal;       // reason of a NotAuthorized fault that may be told to the sender
    std::string host;          // the HTTP Host header, if any
    std::string local_address; // "host:port" the connection came in on
    int answer_delay_ms = 0;   // hold the answer this long (a refused login)
    // Held answers (platform/wsd_park.h), set by the front end that serves
    // the request: its handle on the request (null: it cannot be held) and
    // how often and how long it has been held so far.
    void *park_job = nullptr;
    bool parked = false; // wsd_park held it during this serving
    int park_reason = 0; // WSD_PARK_NONE, _WOKEN, _TIMED_OUT
    long parked_ms = 0;
    bool operation_started = false; // an operation asked for its access check
    // The SOAP envelope as the request wrote it; the answer is written the
    // same way (envelope namespace, fault form, HTTP media type).
    int soap_version = 0;        // 1: SOAP 1.1, 2: SOAP 1.2, 0: not read (answered in SOAP 1.2)
    std::string wsa_ns;          // WS-Addressing namespace of the request's headers, if any
    std::string message_id;      // its wsa:MessageID, if any
    std::string response_action; // wsa:Action of the answer to the operation
    wsd_fault fault;             // the fault to answer with, as set
};

// The request state attached to a context (created on first use).
wsd_request_state *wsd_request(struct soap *soap);
// Forgets the failure noted for the calling thread (wsd_note_failure): a
// thread serving a new request does so first.
void wsd_failure_clear();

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

// Loads a module, starts it (its wsd_module_init, platform/wsd.h), runs the
// registration callbacks it handed over and records its registrations; its
// wsd_module_destroy is called at the process's exit. Returns false, with
// the reason in *error, when it cannot be loaded or started.
bool wsd_load_module(const char *path, std::string *error);
// The registered services, in registration order.
const std::vector<wsd_service> &wsd_services(void);
// The service that owns a namespace, or null.
const wsd_service *wsd_service_for_namespace(const char *ns);
// The entry point of the module serving request bodies of a namespace (its
// service's, or one it registered beside it), or null.
int (*wsd_serve_for_namespace(const char *ns))(struct soap *);
// True when a path (without the leading slash) was registered by a service.
bool wsd_path_registered(const char *path);
// A document registered for HTTP GET (path without the leading slash), or null.
struct wsd_get_resource {
    std::string content_type;
    std::string data;                // the document, when make is null
    wsd_http_make_fn make = nullptr; // else: makes it for each request
    void *user_data = nullptr;       // make's
    std::string access_name;         // what the caller must be allowed
};
const wsd_get_resource *wsd_http_get_resource(const char *path);
// The base address "http://host[:port]" of the request a context serves
// (wsd_request_base_address as a string).
std::string wsd_request_base(struct soap *soap);
// The entry point of the module that registered a prefix of this path
// (leading slashes and the query already stripped), or null.
int (*wsd_serve_for_path(const char *path))(struct soap *);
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
    int max_clock_skew_s = 300; // allowed distance of Created from the clock
    size_t nonce_memory = 4096; // HTTP digest nonces remembered (nonce counts used)
    size_t nonce_memory_per_user =
        nonce_limits().per_user;                      // UsernameToken nonces one user may have in the window
    size_t nonce_memory_total = nonce_limits().total; // UsernameToken nonces remembered in all
    int failure_delay_ms = 500;                       // delay added per recent failed login of an address
    int failure_window_s = 60;
    int failure_delay_max_ms = 5000;
    std::string digest_realm = "wsd";
    int digest_nonce_lifetime_s = 300; // an HTTP digest nonce is stale after this
    // A UsernameToken created before authentication was set up (the
    // daemon's start) is refused. Not a setting: only the fuzzer, whose
    // seeds carry fixed old tokens, turns it off.
    bool refuse_tokens_before_start = true;
};
// Loads the users file (host/lib/users.h) and sets up authentication; false
// (logged) when the file is missing, malformed or readable by others.
bool wsd_auth_configure(const wsd_auth_settings &settings);

// The WWW-Authenticate values of an HTTP 401 answer to a request refused for
// want of valid credentials (state->challenge): the digest challenges, SHA-256
// and MD5, with stale=true when the request's nonce was only too old.
std::vector<std::string> wsd_digest_challenges(bool stale);

// Sets the fault to answer with (see wsd_prepare_fault); returns SOAP_FAULT.
// `detail`, when not empty, is the Detail element's content as literal XML
// (its prefixes declared by the namespace table the answer is written with).
int wsd_set_fault(struct soap *soap, wsd_fault_code code, std::vector<std::string> subcodes,
                  const std::string &reason, const std::string &detail = std::string());

// Held answers, the front end's side (the operations' side is
// platform/wsd_park.h). A job is the front end's request; the host calls
// fire(job, reason, held_ms) once per hold, on its own thread and holding
// no lock, when the hold ends: WSD_PARK_WOKEN or WSD_PARK_TIMED_OUT (serve
// the request again), WSD_PARK_DELAYED (a timer-only hold is over: send the
// answer), WSD_PARK_DROPPED (the client went away or the holds were stopped:
// close the connection).
enum { WSD_PARK_DELAYED = 10, WSD_PARK_DROPPED = 11 };
typedef void (*wsd_park_fire_fn)(void *job, int reason, long held_ms);
// Starts the timer and the watch of held connections; at most max_held
// requests parked at a time (timer-only holds are not counted).
bool wsd_park_start(size_t max_held, wsd_park_fire_fn fire);
// Ends every hold (fire with WSD_PARK_DROPPED) and stops the timer.
void wsd_park_stop(void);
// After a serving that parked (state->parked): the worker is done with the
// job, which fires from now on (at once when it was woken meanwhile). fd is
// the connection's socket, watched for the client going away (-1: none).
void wsd_park_commit(void *job, int fd);
// Holds a job that has its answer for delay_ms (then WSD_PARK_DELAYED).
void wsd_park_hold(void *job, int fd, int delay_ms);
// Requests held now (parked ones and timer-only holds).
size_t wsd_park_count(void);

// Maps a SOAP error left on the context into an ONVIF fault before it is
// sent: the fault calls' faults stay as set; an operation that failed without
// one becomes env:Receiver / ter:Action with the recorded error; the
// toolkit's own errors become the SOAP fault they stand for (version
// mismatch, a header block not understood, XML not well-formed, invalid
// arguments). The fault is written in the request's SOAP version.
void wsd_prepare_fault(struct soap *soap, bool in_operation);

// Puts the header blocks of the answer on the context: wsa:RelatesTo and
// wsa:Action when the request had a wsa:MessageID, and a fault's Upgrade or
// NotUnderstood block. Never the request's own header.
void wsd_answer_header(struct soap *soap, bool fault);

// Checks the request's credentials once (WS-Security UsernameToken, else
// HTTP digest) and keeps the outcome in the request state, where every
// access check of the request reads it; the request's header is dropped
// from the context.
void wsd_authenticate(struct soap *soap);

// The access class of an operation, by the namespace and local name of its
// body element: 0 unknown to the host, 1 open to anyone (PRE_AUTH), 2 needs
// a user level. *access_name gets the name the operation asks for.
int wsd_access_class_of(const char *ns, const char *operation, std::string *access_name);

// The folder of the texts modules keep (wsd_state_text); "" keeps them in
// memory only. Set before the modules are loaded.
void wsd_state_set_folder(const std::string &dir);

// Sets the ONVIF fault of an unknown action (env:Receiver / ter:ActionNotSupported).
int wsd_fault_action_not_supported(struct soap *soap);

#endif
