// Serving one SOAP request: the envelope and header are read, the body goes
// to the service that owns the namespace of its first element, and the
// answer or the fault is written.
#include "soap_request.h"

#include "device.h"
#include "wsd_host.h"
#include "wsdH.h"

#include <glib.h>

#include <cstring>
#include <string>

namespace {

const int in_flags = wsd_soap_in_flags;
const int out_flags = wsd_soap_out_flags;

// Dispatches a request whose envelope, header and body start have been read.
int dispatch(struct soap *soap, bool *in_operation)
{
    if (soap_peek_element(soap))
        return soap->error;
    // A resource address a module registered (an event subscription) goes
    // to that module, whatever the body's namespace.
    std::string bare(soap->path);
    bare = bare.substr(0, bare.find('?'));
    if (auto serve = wsd_serve_for_path(bare.c_str())) {
        soap->error = serve(soap);
        wsd_request_state *state = wsd_request(soap);
        *in_operation = state && state->authenticated;
        return soap->error;
    }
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

} // namespace

void wsd_serve_request(struct soap *soap)
{
    serve_request(soap);
}
