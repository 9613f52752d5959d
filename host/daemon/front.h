// The front end's records and the calls its files share. Not the daemon's
// interface (that is server.h): server.cpp runs the front end (the workers,
// start and stop), lanes.cpp polls the lanes and serves in place,
// http_handler.cpp holds the library's request callbacks (head checks,
// bodies, answers), connections.cpp the open connections (their limits,
// making room, the watch of their time bounds), linger.cpp the lingering
// close of refused requests, large_requests.cpp the thread of a large
// request and the heap bounds, listener.cpp the listening socket.
#ifndef HOST_DAEMON_FRONT_H
#define HOST_DAEMON_FRONT_H

#include "server.h"

#include "soap_request.h"
#include "wsd_host.h"

#include <glib.h>
#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace front_end {

extern std::atomic<bool> stopping;

// Connections closed to make room that the library has not closed yet, at
// most (connections.cpp): the library's own limit leaves room for them.
constexpr int MAX_EVICTING = 64;

// One open connection (the library's socket context).
struct connection_info {
    std::string peer;  // client address, for logs and its per-address count
    std::string local; // "host:port" it came in on
    int fd = -1;       // its socket; changed (to the front's copy, lingering) under front::watch_lock
    int served = 0;    // requests answered on it
    gint64 opened_us = 0;
    // The next request's head must be in by then (0: none). Set by the
    // connection's lane without a lock (watch_head), cleared by the watch.
    std::atomic<gint64> head_deadline{0};
    // Its first byte must be in by then (0: none, or its request line came).
    std::atomic<gint64> silent_deadline{0};
    // Waiting for a request since then (0: a request is coming in or being
    // answered). Set by its lane; idle connections make room at a limit.
    std::atomic<gint64> idle_since{0};
    bool in_watch = false; // in front::watched (under watch_lock)
    bool evicted = false;  // closed to make room (under watch_lock)
    bool linger = false;   // refused before its body was read (its lane's threads only)
};

// Open connections from one client address.
struct address_count {
    int open = 0;
    int evicting = 0; // closed to make room, not gone yet
};

struct lingered {
    connection_info *info;
    gint64 deadline;
    unsigned long bytes; // read and dropped
};

// The sockets of refused requests, read until their client closes
// (linger.cpp).
struct lingering_state {
    std::mutex lock; // taken before watch_lock, never under it
    std::map<int, lingered> sockets;
    int epoll_fd = -1;
    int wake_fd = -1;
    bool quit = false;
    std::thread thread;
};

enum request_phase {
    READING,   // head and body coming in
    TOO_LARGE, // body past its bound coming in, dropped: answered 413 once in
    REFUSED,   // answered from the head alone
    SERVING,   // complete, with a worker or waiting for one (suspended)
    HELD,      // parked, or its answer held on a timer (suspended)
    ANSWERED,  // answer ready: resume and send it
    DROPPED,   // close the connection without an answer
};

struct front;
struct lane;

// One request on a connection, from its request line to its answer.
struct request {
    front *f = nullptr;
    lane *l = nullptr; // the lane its connection is polled by
    struct MHD_Connection *conn = nullptr;
    connection_info *info = nullptr;
    std::string target; // as sent: path and query
    gint64 started_us = 0;
    bool head_seen = false;
    request_phase phase = READING;
    std::string host, authorization, content_type;
    std::string if_none_match; // of a GET of a document services registered
    bool get = false;          // a GET of a registered document
    std::string body;
    unsigned long dropped = 0;  // body read past its bound (TOO_LARGE)
    bool served_before = false; // state holds the first serving's decision
    wsd_request_state state;
    wsd_http_answer answer;
};

// A worker waiting for a request; the most recently idle one is handed the
// next request (its thread and caches are still warm).
struct worker_slot {
    std::condition_variable wake;
    request *job = nullptr;
};

// One library daemon and the two threads that take turns polling it: the
// poller serves what it reads, the standby waits to take over when a request
// keeps the poller too long.
struct lane {
    front *f = nullptr;
    struct MHD_Daemon *daemon = nullptr;
    int epoll_fd = -1; // the library's epoll descriptor and wake_fd
    int wake_fd = -1;  // an eventfd: look at the lane's state
    std::mutex lock;
    std::condition_variable standby_wake;
    int poller = 0;             // which of the two threads polls (0, 1)
    bool standby_ready = false; // the other one waits to take over
    bool quit = false;
    std::deque<request *> deferred;       // complete requests read by the poller, not yet served
    std::atomic<gint64> serving_since{0}; // the poller serves a request since then (0: not serving)
    bool quiesced = false;                // takes no new connections (poller only)
    // A connection let in and counted (on_accept) that the library has not
    // opened yet (its open notice follows on the same thread), with its
    // address. Under front::watch_lock.
    bool admitted = false;
    std::string admitted_address;
};

struct front {
    const wsd_settings *s = nullptr;
    std::vector<std::unique_ptr<lane>> lanes;
    std::atomic<int> connections{0}; // open ones (and lingering), changed under watch_lock
    std::mutex lock;
    std::deque<request *> queue;     // complete requests no worker has taken yet
    std::vector<worker_slot *> idle; // workers waiting, most recent last
    bool closed = false;             // no more requests for the workers
    // Open connections, counted against the limits and watched for a first
    // byte or a request head that is late: the library bounds silence, not a
    // head sent a byte at a time. A connection is added and removed under
    // watch_lock; its deadlines change without it.
    std::mutex watch_lock;
    std::condition_variable watch_wake;
    std::set<connection_info *> watched;
    std::unordered_map<std::string, address_count> addresses; // open connections per client address
    int evicting = 0;                                         // closed to make room, not gone yet
    std::atomic<gint64> watch_next{0}; // the deadline the watch sleeps until (0: none, or looking)
    bool watch_quit = false;
    // Pollers serving in place, against their time bound: the watch ticks
    // while they are busy and sleeps once they have been idle a while.
    std::mutex busy_lock;
    std::condition_variable busy_wake;
    std::atomic<bool> busy_watched{false};
    std::atomic<gint64> busy_last{0}; // when a poller last started serving (to a millisecond)
    bool busy_quit = false;
    std::atomic<bool> closing{false}; // pollers: stop taking new connections
    lingering_state lingering;
};

struct lane_thread {
    lane *l;
    int me;
};

// The lane this thread polls (none: nullptr), and whether it resumed one of
// the lane's connections itself (the library then has work before its next
// wait, which its own descriptors do not tell).
extern thread_local lane *polled_lane;
extern thread_local bool resumed_here;

// server.cpp (workers, start and stop)
gint64 elapsed_s(const request *r);
bool submit_locked(front *f, request *r, worker_slot **woken);
bool submit(front *f, request *r);
void resume(request *r, request_phase phase);
void serve_on(front *f, struct soap **soap, request *r);
void serve(struct soap *soap, request *r);
bool ensure_context(const wsd_settings &s, struct soap **soap);

// large_requests.cpp: requests of LARGE_BODY bytes or more, each on a
// thread of its own; the heap bounds (malloc_keep_kib).
constexpr size_t LARGE_BODY = 64 * 1024;
void serve_large(front *f, request *r);
void bound_heaps(const wsd_settings &s);

// listener.cpp: the shared listening socket.
bool listen_address(const wsd_settings &s, struct sockaddr_storage *out, bool *ipv6);
int open_listener(const wsd_settings &s, const struct sockaddr_storage &addr, bool ipv6);
void raise_file_limit(int connections);

// lanes.cpp (lanes: polling, serving in place, take-over)
void wake_lane(lane *l);
void busy_main(front *f);
void *lane_main(void *arg);
unsigned int lane_count(const wsd_settings &s);
unsigned int worker_count(const wsd_settings &s);
bool start_lane(front *f, lane *l, int listener, bool ipv6);
void close_lane(lane *l);

// http_handler.cpp (the library callbacks)
enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *, const char *method, const char *,
                           const char *data, size_t *data_size, void **req_cls);
void *on_request_line(void *cls, const char *uri, struct MHD_Connection *c);
void on_request_done(void *cls, struct MHD_Connection *c, void **req_cls, enum MHD_RequestTerminationCode);
void on_library_message(void *, const char *fmt, va_list ap);

// connections.cpp (the open connections)
void watch_head(front *f, connection_info *info, gint64 deadline);
void watch_main(front *f);
void connection_gone(front *f, connection_info *info);
void on_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                   enum MHD_ConnectionNotificationCode code);
enum MHD_Result on_accept(void *cls, const struct sockaddr *sa, socklen_t);

// linger.cpp (lingering close)
bool linger_start(front *f);
bool linger_add(front *f, connection_info *info);
void linger_stop(front *f);

} // namespace front_end

#endif
