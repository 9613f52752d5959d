// The HTTP/1.1 server: a listening socket and a pool of worker threads each
// serving one keep-alive connection at a time; each request is served by
// soap_request.cpp.
#include "server.h"
#include "ready.h"

#include "soap_request.h"
#include "wsd_host.h"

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

const int in_flags = wsd_soap_in_flags;
const int out_flags = wsd_soap_out_flags;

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

void serve_connection(server *srv, const connection &c)
{
    const wsd_settings &s = *srv->settings;
    struct soap *soap = c.soap;
    wsd_request(soap)->peer = c.peer;
    int served = 0;
    do {
        wsd_serve_request(soap);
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
    wsd_notify_ready();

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
