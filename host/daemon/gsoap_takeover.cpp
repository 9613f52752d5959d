// The daemon's own definitions of three gSOAP runtime functions, which take
// the runtime's calls through symbol interposition (the daemon's symbols come
// before the shared runtime's), and the start-up check that decides whether
// they do their work or pass every call on to the runtime's own.
//
// Why: gSOAP frees a message's temporary data three times per request served
// (soap_begin, soap_begin_recv, soap_end), each time walking the whole id
// table and clearing the 4096-slot pointer table, and it resolves id/href
// references at the end of every message by walking the id table again,
// although the services here speak document/literal, read as trees, and
// never fill either table. Skipping those walks saves 8-15 us of CPU per
// request.
//
// What it relies on, and what guards each:
// - the runtime's soap_free_temp as 2.8.124 writes it (the namespace stack,
//   the blocks, the attributes, the label buffer, the local namespace table
//   and its rows' URIs, the xlist, the pointer blocks): the compile-time check
//   of GSOAP_VERSION below;
// - the runtime being a shared library apart from the daemon, whose own
//   calls of these functions go through its PLT: the build refuses a static
//   runtime (host/CMakeLists.txt), and wsd_takeover_start checks at start-up
//   that the runtime's own definitions are found and that the runtime's
//   calls reach the daemon's, else the takeover stays off and the log says
//   so;
// - no id ever entered: the first soap_enter switches the takeover off for
//   the rest of the process (SOAP_XML_TREE input enters none; the tests send
//   id/href messages to show the switch and the requests after it).
//
// When gSOAP changes: read the new runtime's soap_free_temp, soap_resolve
// and soap_enter (stdsoap2.cpp); bring soap_free_temp below in line with
// what the new one frees, keeping out only the id table's walk and the
// pointer table's clearing; then raise the version in the check below. If
// the new runtime no longer calls these through its PLT, the start-up check
// reports the takeover off and the daemon works as before, only slower.
#include "gsoap_takeover.h"

#include <stdsoap2.h>

#include <dlfcn.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if GSOAP_VERSION != 208124
#error \
    "soap_free_temp below is written against gSOAP 2.8.124's: read the new runtime's (see above) before raising this"
#endif

namespace {

using enter_fn = struct soap_ilist *(*)(struct soap *, const char *, int, size_t);
using free_temp_fn = void (*)(struct soap *);
using resolve_fn = int (*)(struct soap *);

const char *const taken_names[] = {"soap_free_temp", "soap_resolve", "soap_enter"};
enum { FREE_TEMP, RESOLVE, ENTER, TAKEN };

// The runtime's own definitions, found once.
struct own_definitions {
    free_temp_fn free_temp;
    resolve_fn resolve;
    enter_fn enter;
};

const own_definitions &own()
{
    static const own_definitions found = [] {
        own_definitions d;
        d.free_temp = reinterpret_cast<free_temp_fn>(dlsym(RTLD_NEXT, "soap_free_temp"));
        d.resolve = reinterpret_cast<resolve_fn>(dlsym(RTLD_NEXT, "soap_resolve"));
        d.enter = reinterpret_cast<enter_fn>(dlsym(RTLD_NEXT, "soap_enter"));
        if (!d.free_temp || !d.resolve || !d.enter)
            g_error("gSOAP's own soap_free_temp, soap_resolve or soap_enter not found: the daemon needs the "
                    "shared gSOAP runtime");
        return d;
    }();
    return found;
}

// The takeover does its work (the start-up check passed and no id was ever
// entered).
std::atomic<bool> active{false};

// While the start-up check probes the runtime on this thread: the calls of
// each definition seen. The definitions then only count and pass on.
thread_local unsigned *probe_calls = nullptr;

bool probing(int which)
{
    if (!probe_calls)
        return false;
    probe_calls[which]++;
    return true;
}

void *linked_lookup(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

// Runtime calls that reach all three: soap_begin and soap_end free the
// temporary data, the end of a message read resolves, entering an id enters.
size_t no_input(struct soap *, char *, size_t)
{
    return 0;
}

void linked_probe(struct soap *soap)
{
    soap->frecv = no_input;
    soap_begin(soap);
    (void)soap_id_enter(soap, "probe", nullptr, 1, 1, nullptr, nullptr, nullptr, nullptr);
    soap_end_recv(soap);
    soap_end(soap);
}

} // namespace

wsd_takeover_runtime wsd_takeover_linked_runtime()
{
    return {linked_lookup, linked_probe};
}

wsd_takeover_outcome wsd_takeover_start(const wsd_takeover_runtime &runtime, std::string *why)
{
    active.store(false);
    for (const char *name : taken_names) {
        if (!runtime.lookup(name)) {
            *why = std::string("gSOAP's own ") + name + " not found: the runtime is not a shared library";
            return WSD_TAKEOVER_BROKEN;
        }
    }
    unsigned calls[TAKEN] = {};
    struct soap *soap = soap_new();
    if (!soap) {
        *why = "no memory for the check";
        return WSD_TAKEOVER_OFF;
    }
    probe_calls = calls;
    runtime.probe(soap);
    probe_calls = nullptr;
    soap_free(soap);
    for (int i = 0; i < TAKEN; i++) {
        if (!calls[i]) {
            *why = std::string("gSOAP's calls of ") + taken_names[i] + " do not reach the daemon's";
            return WSD_TAKEOVER_OFF;
        }
    }
    active.store(true);
    return WSD_TAKEOVER_ON;
}

bool wsd_takeover_active()
{
    return active.load(std::memory_order_relaxed);
}

// Every id a message brings (an id attribute of SOAP encoding, an href ahead
// of it) is entered here: from then on the runtime's own definitions do all.
extern "C" struct soap_ilist *soap_enter(struct soap *soap, const char *id, int t, size_t n)
{
    if (!probing(ENTER))
        active.store(false, std::memory_order_relaxed);
    return own().enter(soap, id, t, n);
}

// What the runtime's own soap_free_temp does except the walk of the id
// table, which is empty, and the clearing of the pointer table when no
// pointer block was made (its entries live in those blocks, and it is
// cleared whenever they are freed, so without one it is clear).
extern "C" void soap_free_temp(struct soap *soap)
{
    if (probing(FREE_TEMP) || !active.load(std::memory_order_relaxed)) {
        own().free_temp(soap);
        return;
    }
    for (struct soap_nlist *next; soap->nlist; soap->nlist = next) {
        next = soap->nlist->next;
        free(soap->nlist);
    }
    while (soap->blist)
        soap_end_block(soap, nullptr);
    for (struct soap_attribute *next; soap->attributes; soap->attributes = next) {
        next = soap->attributes->next;
        free(soap->attributes->value);
        free(soap->attributes);
    }
    free(soap->labbuf);
    soap->labbuf = nullptr;
    soap->lablen = 0;
    soap->labidx = 0;
    if (struct Namespace *table = soap->local_namespaces) {
        for (struct Namespace *row = table; row->id; row++) {
            free(row->out);
            row->out = nullptr;
        }
        free(table);
        soap->local_namespaces = nullptr;
    }
    for (struct soap_xlist *next; soap->xlist; soap->xlist = next) {
        next = soap->xlist->next;
        free(soap->xlist);
    }
    if (soap->pblk) {
        for (struct soap_pblk *next; soap->pblk; soap->pblk = next) {
            next = soap->pblk->next;
            free(soap->pblk);
        }
        memset(soap->pht, 0, sizeof soap->pht);
    }
    soap->pidx = 0;
}

// Resolving walks the id table, which is empty while the takeover is on.
extern "C" int soap_resolve(struct soap *soap)
{
    if (probing(RESOLVE) || !active.load(std::memory_order_relaxed))
        return own().resolve(soap);
    return SOAP_OK;
}
