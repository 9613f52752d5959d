// Per-request state, kept in a gSOAP plugin so every context has its own.
#include "wsd_host.h"

#include <glib.h>

#include <cstring>
#include <new>
#include <string>

// Ties a wsd_request_state to a soap context on the first call of wsd_request and builds a
// request's addresses from the host and local address it holds. wsd_request_url goes through
// wsd_request_base to wsd_request_base_address, which reads the state. The C strings returned are
// made with soap_strdup, so they belong to the context and end with its memory.
static constexpr char REQUEST_PLUGIN_ID[] = "wsd-request";

struct request_plugin {
    wsd_request_state state;
};

static int request_plugin_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
    (void)soap;
    (void)src;
    // A copied context starts with a fresh state; nothing is taken over from the source context.
    dst->data = new (std::nothrow) request_plugin();
    return dst->data ? SOAP_OK : SOAP_EOM;
}

static void request_plugin_delete(struct soap *soap, struct soap_plugin *p)
{
    (void)soap;
    delete static_cast<request_plugin *>(p->data);
}

static int request_plugin_init(struct soap *soap, struct soap_plugin *p, void *arg)
{
    (void)soap;
    (void)arg;
    p->id = REQUEST_PLUGIN_ID;
    p->data = new (std::nothrow) request_plugin();
    p->fcopy = request_plugin_copy;
    p->fdelete = request_plugin_delete;
    // A failed allocation makes the registration fail, and wsd_request then returns null, which
    // callers have to check.
    return p->data ? SOAP_OK : SOAP_EOM;
}

wsd_request_state *wsd_request(struct soap *soap)
{
    auto *p = static_cast<request_plugin *>(soap_lookup_plugin(soap, REQUEST_PLUGIN_ID));
    if (!p) {
        if (soap_register_plugin_arg(soap, request_plugin_init, NULL) != SOAP_OK)
            return nullptr;
        p = static_cast<request_plugin *>(soap_lookup_plugin(soap, REQUEST_PLUGIN_ID));
    }
    return p ? &p->state : nullptr;
}

// "http://host[:port]" a request came in on, for the addresses a module
// hands out: the Host header when it is a plain host[:port], else the local
// address of the connection.
extern "C" const char *wsd_request_base_address(struct soap *soap)
{
    const wsd_request_state *state = wsd_request(soap);
    std::string base = "http://127.0.0.1:80";
    bool plain = state && !state->host.empty() && state->host.size() <= 255;
    for (size_t i = 0; plain && i < state->host.size(); i++) {
        char c = state->host[i];
        plain = g_ascii_isalnum(c) || strchr(".-:[]_", c);
    }
    if (plain)
        base = "http://" + state->host;
    else if (state && !state->local_address.empty())
        base = "http://" + state->local_address;
    return soap_strdup(soap, base.c_str());
}

std::string wsd_request_base(struct soap *soap)
{
    const char *base = wsd_request_base_address(soap);
    return base ? base : "http://127.0.0.1:80";
}

extern "C" char *wsd_request_url(struct soap *soap, const char *path)
{
    if (!soap || !path)
        return nullptr;
    // Leading slashes go because one is added below: "//a/b" becomes the base followed by "/a/b".
    while (*path == '/')
        path++;
    return soap_strdup(soap, (wsd_request_base(soap) + "/" + path).c_str());
}
