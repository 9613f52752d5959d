// The daemon's settings: one record, nested by concern, with the defaults
// it runs with, and the one table that reads them from the [wsd] and
// [device] groups of a settings file (and from the command line).
#ifndef HOST_DAEMON_SETTINGS_H
#define HOST_DAEMON_SETTINGS_H

#include "device_state.h"
#include "discovery_rate.h"
#include "log_limit.h"
#include "soap_request.h"
#include "wsd_host.h"

#include <cstddef>
#include <string>
#include <vector>

#ifndef WSD_WWW_ROOT
#define WSD_WWW_ROOT ""
#endif

// Where the daemon listens, the connections it holds and the workers that
// serve complete requests.
struct wsd_http_settings {
    std::string address = "127.0.0.1";
    int port = 8080;
    int backlog = 128;    // listen queue
    int http_threads = 0; // lanes of connections, each polled by a thread (0: one per usable CPU, at most 16)
    int inline_serve_ms =
        2; // a lane's thread serves what it reads; past this a standby polls (0: workers serve all)
    int malloc_keep_kib = 128;     // free heap a thread's heap keeps at its top (0: glibc's sliding thresholds)
    size_t answer_keep_kib = 4096; // answer buffers kept between requests, in all
    unsigned answer_keep_idle_ms = 500; // they are freed once none was taken for this long
    int workers = 0;                // worker threads serving complete requests (0: four per usable CPU, 4 to 32)
    size_t worker_stack_kib = 1024; // room for a whole gSOAP context and more
    unsigned long max_request_bytes = 1 << 20; // body of one request
    size_t max_header_bytes = 16384;           // request head (request line and headers) of one request
    int max_connections = 2048;                // open connections; at it an idle one makes room
    int max_connections_per_address = 256;     // open connections from one client address, the same way
    int first_byte_timeout_s = 10;             // a new connection that sends nothing for this long is closed
    int idle_timeout_s = 30;                   // a kept-alive connection without a request is closed
    int read_timeout_s = 10;                   // a request whose client sends nothing for this long is closed
    int write_timeout_s = 10;                  // an answer the client does not read for this long
    int request_timeout_s = 30;                // whole request, from its request line
    int keepalive_requests = 100000;           // requests served on one connection
    int linger_s = 5;                          // after an early refusal, what the client still sends is read
    unsigned long linger_bytes = 32ul << 20;   // for this long and up to this much, before the close
    size_t max_held_requests = 256;            // answers held back at once by operations (parked)
    std::string www_root = WSD_WWW_ROOT;       // the web page's files ("" serves none)
    std::string ready_file;                    // written once requests are answered
};

// Bounds of one SOAP request: those gSOAP applies while it reads, and those
// checked before it reads (attributes, namespace declarations, PRE_AUTH body).
struct wsd_soap_settings {
    unsigned int max_xml_depth = 64;
    size_t max_array = 4096;   // elements of one array in a request
    long max_string = 1 << 20; // characters of one string
    wsd_soap_limits limits;
};

struct wsd_log_settings {
    std::string target = "auto"; // auto (journal under systemd, else stderr), journal, syslog, stderr
    wsd_log_limits limits;       // repeated warnings counted per period, kind and source
};

// The service modules and the configuration store they read.
struct wsd_module_settings {
    std::vector<std::string> files; // module files to load, in order
    std::string dir;                // files unset: every *.so here (empty: the installed folder)
    std::string root;               // folder that absolute configuration paths map into
};

struct wsd_settings {
    wsd_http_settings http;
    wsd_soap_settings soap;
    wsd_auth_settings auth; // users file, logins, nonces (host/lib)
    wsd_log_settings log;
    wsd_module_settings modules;
    wsd_device_settings device;          // the [device] group, the state folder, WS-Discovery
    wsd_discovery_rates discovery_rates; // answers of WS-Discovery a second
};

// Reads the [wsd] and [device] groups of a settings file over the values
// already in *settings (other groups are not the daemon's). False, with
// *error naming the file and the key, when the file cannot be read or a
// value is not of its type or out of its bounds. A key of those groups that
// no setting has is passed over; *warnings (when given) gets a line naming
// it, which the caller logs.
bool wsd_settings_load(const char *path, wsd_settings *settings, std::string *error,
                       std::vector<std::string> *warnings = nullptr);

// Sets one setting by its key in the [wsd] group from its text (a command
// line override); false with *error naming the key when the key is unknown
// or the value bad.
bool wsd_settings_set(wsd_settings *settings, const char *key, const char *value, std::string *error);

// One row of the table, as documentation and tests see it.
struct wsd_setting_info {
    std::string group; // "wsd" or "device"
    std::string key;
    std::string type;          // "text", "boolean", "list", "number"
    std::string default_value; // as written in a settings file
    unsigned long long min = 0;
    unsigned long long max = 0; // numbers only
};
std::vector<wsd_setting_info> wsd_settings_table(void);

#endif
