// Serving one SOAP request: the envelope and header are read, the body goes
// to the service that owns the namespace of its first element, and the
// answer or the fault is written.
#include "soap_request.h"

#include "device.h"
#include "log_limited.h"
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

bool refused_for_doctype();

// Logs a request the toolkit could not read (its reason shortened and made
// printable).
void log_malformed(struct soap *soap)
{
    const char *reason = soap->fault ? *soap_faultstring(soap) : nullptr;
    gchar *text = g_strescape(reason ? reason : "", nullptr);
    if (strlen(text) > 80)
        strcpy(text + 77, "...");
    const char *peer = wsd_request(soap) ? wsd_request(soap)->peer.c_str() : "";
    LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "malformed requests", peer, "malformed request from %s: %s", peer, text);
    g_free(text);
}

void serve_parsed_request(struct soap *soap)
{
    soap->imode = in_flags;
    soap->omode = out_flags;
    soap->mode = in_flags;
    soap_set_namespaces(soap, wsd_namespaces);
    bool in_operation = false;
    soap_begin(soap);
    if (soap_begin_recv(soap)) {
        // An empty body is a message without data (a client probing for the
        // HTTP digest challenge sends one).
        if (soap->error == SOAP_EOF)
            soap->error = SOAP_NO_DATA;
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
    wsd_request_state *state = wsd_request(soap);
    bool malformed = !in_operation && soap->error != SOAP_NO_METHOD && !(state && state->fault_set) &&
                     !refused_for_doctype();
    wsd_prepare_fault(soap, in_operation);
    if (malformed)
        log_malformed(soap);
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
        const char *peer = wsd_request(soap) ? wsd_request(soap)->peer.c_str() : "";
        LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "document type declarations", peer,
                    "request with a document type declaration refused from %s", peer);
        // Hand on only what came before the marker.
        size_t before = cut > guard.tail.size() ? cut - guard.tail.size() : 0;
        return before;
    }
    guard.tail = seen.size() > 8 ? seen.substr(seen.size() - 8) : seen;
    return n;
}

bool refused_for_doctype()
{
    return guard.refused;
}

void serve_request(struct soap *soap)
{
    guard = doctype_guard();
    guard.frecv = soap->frecv;
    soap->frecv = guarded_recv;
    serve_parsed_request(soap);
    soap->frecv = guard.frecv;
}

// The request's body and the answer's bytes, for the reader and the writer
// of the context while the thread serves it. Installed on the context itself
// (not through the in-memory plugin), so that an operation using the plugin
// on the same context saves and restores them.
struct message_io {
    const char *in = nullptr;
    size_t in_left = 0;
    std::string *out = nullptr;
};
thread_local message_io message;

size_t body_recv(struct soap *, char *buf, size_t len)
{
    size_t n = message.in_left < len ? message.in_left : len;
    memcpy(buf, message.in, n);
    message.in += n;
    message.in_left -= n;
    return n;
}

int answer_send(struct soap *, const char *s, size_t n)
{
    if (!message.out)
        return SOAP_EOF;
    message.out->append(s, n);
    return SOAP_OK;
}

// The HTTP status of a fault: the SOAP 1.2 HTTP binding answers env:Sender
// with 400, any other fault with 500 (all SOAP 1.1 faults are 500).
int fault_status(struct soap *soap)
{
    if (soap->version != 1 && soap->fault && soap->fault->SOAP_ENV__Code &&
        soap->fault->SOAP_ENV__Code->SOAP_ENV__Value &&
        g_str_has_suffix(soap->fault->SOAP_ENV__Code->SOAP_ENV__Value, ":Sender"))
        return 400;
    return 500;
}

} // namespace

bool wsd_path_served(const char *target)
{
    const char *p = target;
    while (*p == '/')
        p++;
    std::string bare(p);
    size_t q = bare.find('?');
    if (q != std::string::npos)
        bare.resize(q);
    return bare == WSD_DEVICE_PATH || wsd_path_registered(bare.c_str());
}

void wsd_serve_request(struct soap *soap, const wsd_http_request &request, wsd_http_answer *answer)
{
    *answer = wsd_http_answer();
    wsd_request_state *state = wsd_request(soap);
    if (!state) {
        answer->status = 500;
        return;
    }
    state->host = request.host;
    state->authorization.assign(request.authorization, 0, 4096);
    g_strlcpy(soap->path, request.target.c_str(), sizeof soap->path);
    if (!wsd_path_served(request.target.c_str())) {
        answer->status = 404;
        return;
    }
    message = message_io{request.body, request.body_length, &answer->body};
    auto saved_frecv = soap->frecv;
    auto saved_fsend = soap->fsend;
    soap->frecv = body_recv;
    soap->fsend = answer_send;
    serve_request(soap);
    soap->frecv = saved_frecv;
    soap->fsend = saved_fsend;
    message = message_io();
    answer->media_type = soap->version == 1 ? "text/xml; charset=utf-8" : "application/soap+xml; charset=utf-8";
    if (state->parked) {
        answer->held = true;
        answer->body.clear();
    } else if (state->challenge) {
        answer->status = 401;
        for (const std::string &c : wsd_digest_challenges(state->stale))
            answer->headers.emplace_back("WWW-Authenticate", c);
    } else if (soap->error != SOAP_OK) {
        answer->status = answer->body.empty() ? 500 : fault_status(soap);
    }
}
