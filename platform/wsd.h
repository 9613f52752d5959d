/* Calls the host web-services daemon offers to the service modules it loads. */
#ifndef PLATFORM_WSD_H
#define PLATFORM_WSD_H

#include <stddef.h>

struct soap;

#ifdef __cplusplus
extern "C" {
#endif

/* Fault kinds: the code given to soap_fault_generic. */
enum {
    GENERIC_FAULT_NOT_AUTHORIZED = 13,
    GENERIC_FAULT_NOT_SUPPORTED = 14,
    GENERIC_FAULT_WITH_REASON = 18,
};

/* Fault kinds: the code given to soap_fault_analytics_service. */
enum {
    ANALYTICS_FAULT_RULE_NOT_STORED = 0,
    ANALYTICS_FAULT_NO_CONFIG = 3,
    ANALYTICS_FAULT_RULE_REJECTED = 4,
    ANALYTICS_FAULT_NO_PROVIDER = 5,
    ANALYTICS_FAULT_RULE_EXISTS = 6,
    ANALYTICS_FAULT_RULE_NOT_FOUND = 7,
};

/* A module's start and stop, the names the host looks up in it (both
 * optional; a module defines them, the host calls them). wsd_module_init
 * runs once, right after the module is loaded and before the registration
 * callbacks it hands over: 0 when the module runs, else non-zero with
 * *error a text in GLib memory saying why (the host frees it), after the
 * module has undone what it started; the host then reports the error and
 * does not start. wsd_module_destroy runs when the process ends, modules in
 * the reverse order of their loading, after the daemon has stopped serving. */
typedef int (*wsd_module_init_fn)(char **error);
typedef void (*wsd_module_destroy_fn)(void);
#define WSD_MODULE_INIT "wsd_module_init"
#define WSD_MODULE_DESTROY "wsd_module_destroy"

/* Service registration. */
typedef int (*wsd_register_cb)(void);
typedef int (*wsd_capabilities_cb)(void);
typedef void (*wsd_serialize_fn)(struct soap *soap, const void *record);
typedef int (*wsd_put_fn)(struct soap *soap, const void *record, const char *tag, const char *type);

int wsd_services_register_init(wsd_register_cb callback);
int wsd_services_register_service(const char *ns, const char *path1, const char *path2,
                                  wsd_capabilities_cb capabilities, int major, int minor, const char *conf_file);
/* The loading module also serves every request whose path starts with
 * `prefix` (no leading slash), whatever the namespace of its body: a
 * resource address such as an event subscription's. Called from a
 * registration callback. */
int wsd_services_register_path_prefix(const char *prefix);
/* The loading module also serves request bodies whose first element is in
 * namespace `ns` (a protocol element sent to its service's address, such as
 * WS-BaseNotification's Subscribe), without it being listed as a service.
 * Called from a registration callback. */
int wsd_services_register_namespace(const char *ns);
/* Writes a capabilities record as the XML element `element` for the host.
 * Returns 0 (SOAP_OK) when the element was written. */
int wsd_serialize_capabilities(const char *prefix, const char *ns, const void *record, const char *element,
                               wsd_serialize_fn serialize, wsd_put_fn put);

/* A document the host serves to HTTP GET at `path` (e.g. a snapshot
 * image) to callers that wssecurity_uh_allowed_access allows `access_name`
 * (HTTP digest authentication); the bytes are copied. Returns 0 when
 * registered. */
int wsd_http_register_get(const char *path, const char *content_type, const void *data, size_t length,
                          const char *access_name);
/* As wsd_http_register_get, for a document made anew for each GET (a
 * snapshot of the scene now): once the caller is allowed, make(query,
 * &length, user_data) runs on the thread serving the request, with the
 * request's query (the text after '?', "" without one), and returns the
 * document (g_malloc'ed, taken) and its length, or NULL when there is none
 * for that query (404). make bounds its own work: any number of requests
 * may call it at once. Returns 0 when registered. */
typedef void *(*wsd_http_make_fn)(const char *query, size_t *length, void *user_data);
int wsd_http_register_get_made(const char *path, const char *content_type, wsd_http_make_fn make, void *user_data,
                               const char *access_name);
/* "http://host:port/path" of the request's host (as the client addressed
 * it) for a path without leading slash, in request memory. */
char *wsd_request_url(struct soap *soap, const char *path);

/* Non-zero when the caller of the request may invoke the named operation. */
int wssecurity_uh_allowed_access(struct soap *soap, const char *access_name);
/* Levels of the ONVIF default access policy, as wsd_request_caller gives them. */
enum {
    WSD_CALLER_ANONYMOUS = 0,
    WSD_CALLER_USER = 1,
    WSD_CALLER_OPERATOR = 2,
    WSD_CALLER_ADMINISTRATOR = 3,
};
/* The caller of the request, as its credentials were checked (call it after
 * wssecurity_uh_allowed_access): its level, and its user name in *user
 * (request memory; "" for an anonymous caller) when user is not NULL. */
int wsd_request_caller(struct soap *soap, const char **user);

/* What a module keeps across restarts: texts by name (a plain file name),
 * held once for the process, so that every module reads the same, and with
 * the daemon's state folder (its state_dir setting) each in the file of its
 * name there. wsd_state_text gives a copy of the text (g_free), or NULL when
 * none is kept. wsd_state_change calls change(the current text or NULL,
 * user_data), which returns the new text (g_malloc'ed; taken) or NULL to
 * leave it as it is; the new text is written whole before it is taken. One
 * lock is held across the call, so changes never interleave (change must
 * not call these two). Returns 0 when the text is kept (or left), -1 when it
 * could not be written or read (then nothing changed). */
typedef char *(*wsd_state_change_fn)(const char *current, void *user_data);
char *wsd_state_text(const char *name);
int wsd_state_change(const char *name, wsd_state_change_fn change, void *user_data);

/* Configuration store. */
typedef struct ws_conf ws_conf;
ws_conf *ws_conf_get(const char *path);
/* NULL when no group of that family has the token; else the group's name,
 * released with g_free. */
char *ws_conf_find_grp_by_token(ws_conf *conf, const char *group, const char *token);
int ws_conf_exists_token(ws_conf *conf, const char *group, const char *token);
/* The tokens of a configuration family, in file order (NULL-terminated,
 * released with g_strfreev), or NULL without a configuration. */
char **ws_conf_get_tokens(ws_conf *conf, const char *group);
/* A key's value in a group, released with g_free; NULL when absent. */
char *ws_conf_get_value(ws_conf *conf, const char *group, const char *key);

/* Why a call made for the request on this thread failed, when the callee
 * can tell (the analytics library notes it for its provider calls and
 * lookups). The host's fault calls read it to choose the fault of a module's
 * fault code: the device's failures are env:Receiver, the client's mistakes
 * env:Sender, with the noted reason. */
typedef enum wsd_failure_cause {
    WSD_FAILURE_NONE = 0,      /* nothing noted: the fault code alone decides */
    WSD_FAILURE_INVALID,       /* the client's request is not valid (the reason says why) */
    WSD_FAILURE_OVER_BOUND,    /* the client's request is over a bound (the reason names it) */
    WSD_FAILURE_FULL,          /* the device holds as much as it may */
    WSD_FAILURE_NOT_STORED,    /* the device could not store the change (disk full, read-only) */
    WSD_FAILURE_NOT_RUNNING,   /* the service that would do it is not running */
    WSD_FAILURE_NOT_ANSWERING, /* the service that would do it did not answer in time */
} wsd_failure_cause;
/* Notes the cause (and a reason, copied; NULL for none) for the calling
 * thread, replacing what was noted before; WSD_FAILURE_NONE forgets it. The
 * host forgets it when the thread starts serving a request. */
void wsd_note_failure(wsd_failure_cause cause, const char *reason);

/* Faults; both return SOAP_FAULT. A fault code that a noted failure can
 * explain (a rule refused, no provider, no such rule) takes the fault and
 * reason of that cause; a generic failure with a reason, and an env:Receiver
 * fault of soap_fault_onvif, have the cause of the device's failure added
 * to the reason. */
int soap_fault_generic(struct soap *soap, int code, const char *reason);
int soap_fault_analytics_service(struct soap *soap, int code, const char *reason);
/* Any ONVIF fault: env:Sender (sender non-zero) or env:Receiver, a subcode
 * such as "ter:InvalidArgVal" and an optional second one ("ter:NoProfile"). */
int soap_fault_onvif(struct soap *soap, int sender, const char *subcode, const char *subsubcode,
                     const char *reason);
/* A fault of the module's own: env:Sender (sender non-zero) or env:Receiver,
 * one subcode (a QName whose prefix the module's namespace table declares),
 * the reason, and a detail element as literal XML (or NULL), written as it
 * stands into env:Detail (SOAP 1.2) or detail (SOAP 1.1); its prefixes must
 * be ones the module's namespace table declares. */
int soap_fault_with_detail(struct soap *soap, int sender, const char *subcode, const char *reason,
                           const char *detail_xml);

/* In-memory output and input of a context. */
int fsend_start(struct soap *soap, size_t capacity);
const char *fsend_get_buf(struct soap *soap);
int fsend_end(struct soap *soap);
int frecv_start(struct soap *soap, const char *text, size_t length);
int frecv_end(struct soap *soap);

/* "http://host[:port]" the request came in on (its Host header when that is
 * a plain host, else the connection's local address), in request memory. */
const char *wsd_request_base_address(struct soap *soap);

/* Request-owned memory: released by the host when the request ends. */
void *xsoap_malloc0(struct soap *soap, size_t size);
char *xsoap_strdup(struct soap *soap, const char *text);

#ifdef __cplusplus
}
#endif

#endif
