// The wsd daemon's HTTP/SOAP server.
#ifndef HOST_DAEMON_SERVER_H
#define HOST_DAEMON_SERVER_H

#include "soap_request.h"

#include <string>
#include <vector>

#ifndef WSD_WWW_ROOT
#define WSD_WWW_ROOT ""
#endif

struct wsd_settings {
    std::string address = "127.0.0.1";
    int port = 8080;
    int workers = 32;                      // worker threads serving complete requests
    int http_threads = 0;                  // lanes of connections, each polled by a thread (0: one per CPU, at most 16)
    int malloc_keep_kib = 128;             // free heap a thread's heap keeps at its top (0: glibc's sliding thresholds)
    int inline_serve_ms = 2;               // a lane's thread serves what it reads; past this a standby polls (0: workers serve all)
    size_t worker_stack_kib = 1024;        // room for a whole gSOAP context and more
    unsigned long max_request_bytes = 1 << 20; // body of one request
    size_t max_header_bytes = 16384;       // request head (request line and headers) of one request
    int max_connections = 2048;            // open connections; past it a new one is closed at once
    int idle_timeout_s = 30;               // a kept-alive connection without a request is closed
    int read_timeout_s = 10;               // a request whose client sends nothing for this long is closed
    int write_timeout_s = 10;              // an answer the client does not read for this long
    int request_timeout_s = 30;            // whole request, from its request line
    int keepalive_requests = 100000;       // requests served on one connection
    size_t max_held_requests = 256;        // answers held back at once by operations (parked)
    unsigned int max_xml_depth = 64;
    size_t max_array = 4096;               // elements of one array in a request
    long max_string = 1 << 20;             // characters of one string
    int backlog = 128;
    std::string root;                      // folder that absolute configuration paths map into
    std::string users_file;
    std::vector<std::string> modules;
    std::string module_dir;                // modules=unset: every *.so here (empty: the installed folder)
    int max_clock_skew_s = 300;
    size_t nonce_memory = 4096;            // HTTP digest nonces remembered
    size_t nonce_memory_per_user = 8192;   // UsernameToken nonces of one user within the clock window
    size_t nonce_memory_total = 32768;     // UsernameToken nonces remembered in all
    int failure_delay_ms = 500;
    int failure_delay_max_ms = 5000;
    int failure_window_s = 60;             // failed logins of an address counted over this
    std::string digest_realm = "wsd";      // HTTP digest realm (part of stored digest hashes)
    int digest_nonce_lifetime_s = 300;     // HTTP digest nonces are stale after this
    std::string ready_file;                // written once requests are answered
    std::string state_dir;                 // what the device keeps across restarts
    bool discovery = false;                // answer WS-Discovery on the interface of `address`
    std::string www_root = WSD_WWW_ROOT;   // the web page's files ("" serves none)
    std::string log = "auto";              // auto (journal under systemd, else stderr), journal, syslog, stderr
    int log_period_s = 60;                 // repeated warnings are counted over this
    int log_burst = 5;                     // ... and this many of one kind from one source written per period
    int log_sources = 16;                  // sources of one kind with lines of their own per period
    wsd_soap_limits soap_limits;           // attributes, namespace declarations, PRE_AUTH body size
};

// Reads the [wsd] group of a settings file; false (logged) on error.
bool wsd_settings_load(const char *path, wsd_settings *settings);

// Serves until wsd_server_stop() is called. Returns the exit status.
int wsd_server_run(const wsd_settings &settings);
void wsd_server_stop(void);

#endif
