// The HTTP/1.1 SOAP 1.2 server: a listening socket, a pool of worker threads
// each serving one keep-alive connection at a time, and the routing of each
// request to the service that owns the namespace of its body element.
#include "server.h"

#include "device.h"
#include "wsd_host.h"
#include "wsdH.h"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::atomic<bool> stopping{false};

const int io_flags = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING;
const int in_flags = io_flags | SOAP_XML_TREE;
const int out_flags = io_flags | SOAP_IO_STORE | SOAP_XML_TREE;

// An accepted connection with its own context, copied from the listening
// one by the accepting thread (the listening context changes with every
// accept). A null context tells a worker to stop.
struct connection {
    struct soap *soap;
    std::string peer;
};

struct server {
    const wsd_settings *settings;
    struct soap master;
    // Accepted connections waiting for a worker.
    std::mutex queue_lock;
    std::condition_variable queue_ready;
    std::deque<connection *> queue;

    void push(connection *c)
    {
        {
            std::lock_guard<std::mutex> guard(queue_lock);
            queue.push_back(c);
        }
        queue_ready.notify_one();
    }

    connection *pop()
    {
        std::unique_lock<std::mutex> guard(queue_lock);
        queue_ready.wait(guard, [this] { return !queue.empty(); });
        connection *c = queue.front();
        queue.pop_front();
        return c;
    }
};

// Dispatches a request whose envelope, header and body start have been read.
int dispatch(struct soap *soap, bool *in_operation)
{
    if (soap_peek_element(soap))
        return soap->error;
    const char *ns = soap_current_namespace_tag(soap, soap->tag);
    if (ns && strcmp(ns, WSD_DEVICE_NAMESPACE) == 0)
        return wsd_device_serve(soap, in_operation);
    const wsd_service *service = wsd_service_for_namespace(ns);
    if (!service || !service->serve)
        return wsd_fault_action_not_supported(soap);
    soap->error = service->serve(soap);
    // Every operation asks for the access check first: once it has, the
    // operation itself has run.
    wsd_request_state *state = wsd_request(soap);
    *in_operation = state && state->authenticated;
    return soap->error;
}

bool path_served(const char *path)
{
    const char *p = path;
    while (*p == '/')
        p++;
    std::string bare(p);
    size_t q = bare.find('?');
    if (q != std::string::npos)
        bare.resize(q);
    return bare == WSD_DEVICE_PATH || wsd_path_registered(bare.c_str());
}

void serve_parsed_request(struct soap *soap)
{
    wsd_request_reset(soap);
    soap->imode = in_flags;
    soap->omode = out_flags;
    soap->mode = in_flags;
    soap_set_namespaces(soap, wsd_namespaces);
    bool in_operation = false;
    soap_begin(soap);
    if (soap_begin_recv(soap)) {
        if (soap->error == SOAP_EOF || soap->error >= SOAP_STOP) {
            soap->keep_alive = 0;
            return;
        }
        if (soap->error >= 400 && soap->error < 600) {
            soap_send_empty_response(soap, soap->error);
            soap->keep_alive = 0;
            return;
        }
    } else if (!path_served(soap->path)) {
        soap->error = 404;
        soap_send_empty_response(soap, 404);
        soap->keep_alive = 0;
        return;
    } else if (!soap_envelope_begin_in(soap) && !soap_recv_header(soap) && !soap_body_begin_in(soap)) {
        dispatch(soap, &in_operation);
    }
    if (soap->error == SOAP_OK || soap->error == SOAP_STOP)
        return;
    if (soap->error == SOAP_EOF) {
        // The message ended before its XML did.
        soap->error = SOAP_SYNTAX_ERROR;
        soap->keep_alive = 0;
    }
    // Mode flags an operation changed must not reach the fault or the next
    // request.
    soap->omode = out_flags;
    // A client that probes for the HTTP digest challenge with an empty
    // request (curl --digest does) gets the challenge.
    if (soap->error == SOAP_NO_DATA && !in_operation) {
        wsd_request_state *state = wsd_request(soap);
        if (state && state->authorization.empty()) {
            soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
            state->challenge = true;
        }
    }
    wsd_prepare_fault(soap, in_operation);
    soap->header = nullptr; // never echo the request's credentials
    soap_send_fault(soap);
}

// gSOAP skips a document type declaration and leaves entities it does not
// know unexpanded; a SOAP message may not carry one at all (SOAP 1.2), so a
// request that does is cut where the declaration starts and refused as
// malformed. The reader runs per request on the thread serving it.
struct doctype_guard {
    size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
    std::string tail;   // the last bytes handed on, to find a split marker
    bool refused = false;
};
thread_local doctype_guard guard;

size_t guarded_recv(struct soap *soap, char *buf, size_t len)
{
    if (guard.refused)
        return 0;
    size_t n = guard.frecv(soap, buf, len);
    if (n == 0)
        return 0;
    static const char *const markers[] = {"<!DOCTYPE", "<!ENTITY"};
    std::string seen = guard.tail + std::string(buf, n);
    size_t cut = std::string::npos;
    for (const char *m : markers) {
        size_t at = seen.find(m);
        if (at != std::string::npos && (cut == std::string::npos || at < cut))
            cut = at;
    }
    if (cut != std::string::npos) {
        guard.refused = true;
        g_message("request with a document type declaration refused from %s",
                  wsd_request(soap) ? wsd_request(soap)->peer.c_str() : "");
        // Hand on only what came before the marker.
        size_t before = cut > guard.tail.size() ? cut - guard.tail.size() : 0;
        return before;
    }
    guard.tail = seen.size() > 8 ? seen.substr(seen.size() - 8) : seen;
    return n;
}

void serve_request(struct soap *soap)
{
    guard = doctype_guard();
    guard.frecv = soap->frecv;
    soap->frecv = guarded_recv;
    serve_parsed_request(soap);
    soap->frecv = guard.frecv;
}

void serve_connection(server *srv, const connection &c)
{
    const wsd_settings &s = *srv->settings;
    struct soap *soap = c.soap;
    wsd_request(soap)->peer = c.peer;
    int served = 0;
    do {
        serve_request(soap);
        if (wsd_request_state *st = wsd_request(soap); st && !c.peer.empty())
            st->peer = c.peer;
        soap_destroy(soap);
        soap_end(soap);
        served++;
    } while (soap->keep_alive && served < s.keepalive_requests && !stopping.load());
    soap_force_closesock(soap);
    soap_free(soap);
}

void *worker_main(void *arg)
{
    auto *srv = static_cast<server *>(arg);
    for (;;) {
        auto *c = srv->pop();
        if (!c->soap) {
            delete c;
            return nullptr;
        }
        serve_connection(srv, *c);
        delete c;
    }
}

void write_ready_file(const std::string &path, int port)
{
    if (path.empty())
        return;
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << "\n";
    }
    rename(tmp.c_str(), path.c_str());
}

} // namespace

void wsd_serve_request(struct soap *soap)
{
    serve_request(soap);
}

void wsd_server_stop(void)
{
    stopping.store(true);
}

int wsd_server_run(const wsd_settings &s)
{
    server srv;
    srv.settings = &s;
    soap_init2(&srv.master, in_flags, out_flags);
    soap_set_namespaces(&srv.master, wsd_namespaces);
    wsd_http_auth_attach(&srv.master);
    srv.master.bind_flags = SO_REUSEADDR;
    srv.master.accept_timeout = 1;
    srv.master.recv_timeout = s.read_timeout_s;
    srv.master.send_timeout = s.write_timeout_s;
    srv.master.transfer_timeout = s.request_timeout_s;
    srv.master.recv_maxlength = s.max_request_bytes;
    srv.master.maxlevel = s.max_xml_depth;
    srv.master.maxoccurs = s.max_array;
    srv.master.maxlength = s.max_string;
    srv.master.max_keep_alive = s.keepalive_requests;
    if (!soap_valid_socket(soap_bind(&srv.master, s.address.c_str(), s.port, s.backlog))) {
        g_warning("cannot listen on %s:%d: %s", s.address.c_str(), s.port, strerror(srv.master.errnum));
        soap_destroy(&srv.master);
        soap_end(&srv.master);
        soap_done(&srv.master);
        return 1;
    }
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, s.worker_stack_kib * 1024);
    for (int i = 0; i < s.workers; i++) {
        pthread_t t;
        if (pthread_create(&t, &attr, worker_main, &srv) == 0)
            threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    g_message("listening on http://%s:%d/ with %zu workers", s.address.c_str(), s.port, threads.size());
    write_ready_file(s.ready_file, s.port);

    while (!stopping.load()) {
        SOAP_SOCKET sock = soap_accept(&srv.master);
        if (!soap_valid_socket(sock)) {
            if (srv.master.errnum)
                g_usleep(10000);
            continue;
        }
        // The accepted socket is the connection's; the master only listens.
        struct soap *copy = soap_copy(&srv.master);
        srv.master.socket = SOAP_INVALID_SOCKET;
        if (!copy) {
            soap_closesocket(sock);
            continue;
        }
        copy->socket = sock;
        srv.push(new connection{copy, srv.master.host});
    }
    for (size_t i = 0; i < threads.size(); i++)
        srv.push(new connection{nullptr, ""});
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    soap_destroy(&srv.master);
    soap_end(&srv.master);
    soap_done(&srv.master);
    return 0;
}
