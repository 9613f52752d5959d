// The plain gSOAP peer of bench/run --peer: the analytics service as a team
// would serve it with the toolkit alone, built the way the toolkit's
// documentation shows a multi-threaded server (soap_bind, soap_accept,
// keep-alive, a pool of one thread per CPU each serving its connection with
// soap_serve), from the same generated bindings and compiler flags as the
// daemon. It answers GetServiceCapabilities with the capabilities the
// analytics module gives, and every other operation with a fault; it
// checks no login, holds no limit beyond the toolkit's own and has no
// lanes. Loopback only.
//
//   wsd-gsoap-peer --port N [--threads N]
#include "tanH.h"

#include "namespace_rows.h"

#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// The analytics module's namespace table, row for row in its order, so that
// the answer's envelope declares what the daemon's does (bench/run compares
// the bytes); the toolkit's default table, which the runtime names.
struct Namespace namespaces[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI,  namespace_row_as(NS_XSD, "xs"),
    NS_C14N,     NS_WSU,      NS_DS,   NS_WSSE,
    NS_WSA5,     NS_TT,       NS_TNS1, NS_AXT,
    NS_TAN,      NS_TER,      NS_END,
};

namespace {

// Accepted connections waiting for a thread of the pool.
std::mutex queue_lock;
std::condition_variable queue_filled;
std::deque<SOAP_SOCKET> accepted;
constexpr size_t MAX_QUEUED = 1024;

void serve_main(struct soap *soap)
{
    for (;;) {
        std::unique_lock<std::mutex> guard(queue_lock);
        queue_filled.wait(guard, [] {
            return !accepted.empty();
        });
        soap->socket = accepted.front();
        accepted.pop_front();
        guard.unlock();
        tan_serve(soap); // serves the connection's requests while it is kept alive
        if (soap_valid_socket(soap->socket))
            soap_force_closesock(soap);
        soap_destroy(soap);
        soap_end(soap);
    }
}

bool *new_bool(struct soap *soap, bool value)
{
    bool *b = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
    if (b)
        *b = value;
    return b;
}

} // namespace

int __tan2__GetServiceCapabilities(struct soap *soap, struct _tan__GetServiceCapabilities *,
                                   struct _tan__GetServiceCapabilitiesResponse *response)
{
    response->Capabilities = soap_new_tan__Capabilities(soap);
    if (!response->Capabilities)
        return SOAP_EOM;
    response->Capabilities->RuleSupport = new_bool(soap, true);
    response->Capabilities->AnalyticsModuleSupport = new_bool(soap, false);
    response->Capabilities->RuleOptionsSupported = new_bool(soap, true);
    return SOAP_OK;
}

// The operations the peer does not serve.
#define NOT_SERVED(binding, operation)                                            \
    int __##binding##__##operation(struct soap *soap, struct _tan__##operation *, \
                                   struct _tan__##operation##Response *)          \
    {                                                                             \
        return soap_receiver_fault(soap, "Not served by this peer", NULL);        \
    }
NOT_SERVED(tan1, GetSupportedRules)
NOT_SERVED(tan1, CreateRules)
NOT_SERVED(tan1, DeleteRules)
NOT_SERVED(tan1, GetRules)
NOT_SERVED(tan1, GetRuleOptions)
NOT_SERVED(tan1, ModifyRules)
NOT_SERVED(tan2, GetSupportedAnalyticsModules)
NOT_SERVED(tan2, CreateAnalyticsModules)
NOT_SERVED(tan2, DeleteAnalyticsModules)
NOT_SERVED(tan2, GetAnalyticsModules)
NOT_SERVED(tan2, ModifyAnalyticsModules)
NOT_SERVED(tan2, GetAnalyticsModuleOptions)

int main(int argc, char **argv)
{
    int port = 0;
    int threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port"))
            port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--threads"))
            threads = atoi(argv[i + 1]);
    }
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "usage: wsd-gsoap-peer --port N [--threads N]\n");
        return 2;
    }
    if (threads <= 0) {
        cpu_set_t set;
        threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    struct soap *master = soap_new1(SOAP_IO_KEEPALIVE | SOAP_XML_TREE | SOAP_C_UTFSTRING);
    master->bind_flags = SO_REUSEADDR;
    master->accept_timeout = 0;
    master->recv_timeout = master->send_timeout = 60;
    master->max_keep_alive = 1000000000;
    if (!soap_valid_socket(soap_bind(master, "127.0.0.1", port, 1024))) {
        soap_print_fault(master, stderr);
        return 1;
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back(serve_main, soap_copy(master));
    printf("listening on 127.0.0.1:%d with %d threads\n", port, threads);
    fflush(stdout);
    for (;;) {
        SOAP_SOCKET s = soap_accept(master);
        if (!soap_valid_socket(s))
            continue;
        std::lock_guard<std::mutex> guard(queue_lock);
        if (accepted.size() >= MAX_QUEUED) {
            soap_closesocket(s);
            continue;
        }
        accepted.push_back(s);
        queue_filled.notify_one();
    }
}
