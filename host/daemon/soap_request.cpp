// Serving one SOAP request that the HTTP layer has read whole: the body is
// checked (body_check.cpp: well-formed XML within the bounds on attributes
// and namespace declarations), the envelope and header are read, the caller is
// authenticated for the operation its first body element names before the
// body is deserialized, the body goes to the service that owns the namespace
// of that element, and the answer or the fault is written in the SOAP
// version of the request.
#include "soap_request.h"

#include "answer_buffers.h"
#include "body_check.h"
#include "device.h"
#include "discovery.h"
#include "http_get.h"
#include "log_limited.h"
#include "wsd_host.h"
#include "wsdH.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const int in_flags = wsd_soap_in_flags;
const int out_flags = wsd_soap_out_flags;

const char soap11_envelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char soap11_encoding[] = "http://schemas.xmlsoap.org/soap/encoding/";

std::mutex limits_lock;
wsd_soap_limits limits;

wsd_soap_limits current_limits()
{
    std::lock_guard<std::mutex> guard(limits_lock);
    return limits;
}

const char *local_name(const char *tag)
{
    const char *colon = strchr(tag, ':');
    return colon ? colon + 1 : tag;
}

// Logs a request refused for what it holds (the reason shortened and made
// printable), at most so often per client.
void log_malformed(struct soap *soap, const char *reason)
{
    gchar *text = g_strescape(reason ? reason : "", nullptr);
    if (strlen(text) > 80)
        strcpy(text + 77, "...");
    const char *peer = wsd_request(soap) ? wsd_request(soap)->peer.c_str() : "";
    LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "malformed requests", peer, "malformed request from %s: %s", peer, text);
    g_free(text);
}

// The request's body and the answer's bytes, for the reader and the writer
// of the context while the thread serves it. Installed on the context itself
// (not through the in-memory plugin), so that an operation using the plugin
// on the same context saves and restores them.
struct message_io {
    const char *in = nullptr;
    size_t in_left = 0;
    std::string *out = nullptr;
    size_t length = 0; // of the whole body
    std::string root;  // its root element, as the check found it
    int (*fprepareinitsend)(struct soap *) = nullptr;
    const char *body = nullptr; // the whole body, for wsd_request_text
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

// --- The answer in the request's SOAP version ------------------------------

void set_out_namespace(struct soap *soap, const char *prefix, const char *uri)
{
    for (struct Namespace *row = soap->local_namespaces; row && row->id; row++) {
        if (strcmp(row->id, prefix) != 0)
            continue;
        if (row->out)
            free(row->out);
        row->out = uri ? strdup(uri) : nullptr;
        return;
    }
}

// Runs when an answer or a fault starts going out, after the operation has
// installed its namespace table: the envelope is written in the request's
// SOAP version, WS-Addressing blocks in the request's WS-Addressing
// namespace.
int answer_as_requested(struct soap *soap)
{
    wsd_request_state *state = wsd_request(soap);
    if (state) {
        if (state->soap_version == 1) {
            soap->version = 1;
            set_out_namespace(soap, "SOAP-ENV", soap11_envelope);
            set_out_namespace(soap, "SOAP-ENC", soap11_encoding);
        } else {
            soap->version = 2;
        }
        if (!state->wsa_ns.empty())
            set_out_namespace(soap, "wsa5", state->wsa_ns.c_str());
    }
    return message.fprepareinitsend ? message.fprepareinitsend(soap) : SOAP_OK;
}

// --- Envelope, header, peek, access, route ---------------------------------

// What the header said that the answer needs: the WS-Addressing namespace
// and message id.
void note_header(struct soap *soap, wsd_request_state *state)
{
    if (!soap->header)
        return;
    if (soap->header->wsa5__MessageID && *soap->header->wsa5__MessageID)
        state->message_id.assign(soap->header->wsa5__MessageID, strnlen(soap->header->wsa5__MessageID, 1024));
    bool any_wsa = soap->header->wsa5__MessageID || soap->header->wsa5__Action || soap->header->wsa5__To ||
                   soap->header->wsa5__ReplyTo || soap->header->wsa5__RelatesTo || soap->header->wsa5__From ||
                   soap->header->wsa5__FaultTo;
    if (!any_wsa)
        return;
    state->wsa_ns = "http://www.w3.org/2005/08/addressing";
    for (const struct Namespace *row = soap->local_namespaces; row && row->id; row++)
        if (!strcmp(row->id, "wsa5") && row->out)
            state->wsa_ns = row->out;
}

// Authenticates the caller for the operation the body element names, before
// the body is read. Returns false (fault set) when the caller may not
// invoke it.
bool admit(struct soap *soap, const char *ns, wsd_request_state *state)
{
    const char *operation = local_name(soap->tag);
    std::string access_name;
    int access = wsd_access_class_of(ns, operation, &access_name);
    if (access == 0) {
        // An operation the host does not know: the service decides on its
        // access, from the credentials checked now.
        wsd_authenticate(soap);
        return true;
    }
    const wsd_soap_limits bounds = current_limits();
    if (access == 1 && bounds.max_pre_auth_bytes && message.length > bounds.max_pre_auth_bytes) {
        wsd_set_fault(soap, WSD_FAULT_SENDER, {"ter:InvalidArgs"},
                      "The request is too large for " + access_name + " (at most " +
                          std::to_string(bounds.max_pre_auth_bytes) + " bytes)");
        return false;
    }
    if (!wssecurity_uh_allowed_access(soap, access_name.c_str())) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    // The operation's own access check comes later; only it tells that the
    // operation has started.
    state->operation_started = false;
    return true;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The wsa:Action of the answer to an operation: the request's action for it
// with "Response" in place of a trailing "Request" (the event service's
// style) or appended (the others'), else the service namespace's.
std::string response_action(struct soap *soap, const char *ns)
{
    const std::string operation = local_name(soap->tag);
    const char *asked = soap->header ? soap->header->wsa5__Action : nullptr;
    std::string action = asked ? asked : "";
    if (strcmp(ns, WSD_DISCOVERY_NAMESPACE) == 0) // Probe: ProbeMatches
        return std::string(ns) + "/" + operation + "Matches";
    if (ends_with(action, "/" + operation + "Request"))
        return action.substr(0, action.size() - 7) + "Response";
    if (ends_with(action, "/" + operation))
        return action + "Response";
    return std::string(ns) + "/" + operation + "Response";
}

// Dispatches a request whose envelope, header and body start have been read.
int dispatch(struct soap *soap, bool *in_operation)
{
    if (soap_peek_element(soap))
        return soap->error;
    wsd_request_state *state = wsd_request(soap);
    const char *ns = soap_current_namespace_tag(soap, soap->tag);
    if (state && ns && !state->message_id.empty())
        state->response_action = response_action(soap, ns);
    if (state && ns && !admit(soap, ns, state))
        return soap->error;
    // From here on the context's header is the answer's.
    wsd_answer_header(soap, false);
    // A resource address a module registered (an event subscription) goes
    // to that module, whatever the body's namespace.
    std::string bare(soap->path);
    bare = bare.substr(0, bare.find('?'));
    if (auto serve = wsd_serve_for_path(bare.c_str())) {
        soap->error = serve(soap);
        *in_operation = state && state->operation_started;
        return soap->error;
    }
    if (ns && (strcmp(ns, WSD_DEVICE_NAMESPACE) == 0 || strcmp(ns, WSD_DISCOVERY_NAMESPACE) == 0)) {
        wsd_device_serve(soap, in_operation);
        *in_operation = state && state->operation_started;
        return soap->error;
    }
    int (*serve)(struct soap *) = wsd_serve_for_namespace(ns);
    if (!serve)
        return wsd_fault_action_not_supported(soap);
    soap->error = serve(soap);
    *in_operation = state && state->operation_started;
    return soap->error;
}

// A root element that is no SOAP envelope gSOAP reads: an Envelope of
// another namespace is a version mismatch, anything else a sender's fault.
void refuse_root(struct soap *soap)
{
    const char *local = strrchr(message.root.c_str(), '\x01');
    local = local ? local + 1 : message.root.c_str();
    if (!strcmp(local, "Envelope"))
        soap->error = SOAP_VERSIONMISMATCH;
    else
        wsd_set_fault(soap, WSD_FAULT_SENDER, {"ter:InvalidArgs"}, "The request is not a SOAP envelope");
}

// Reads the envelope and the header and dispatches the body.
void serve_envelope(struct soap *soap, wsd_request_state *state, bool *in_operation)
{
    if (soap_envelope_begin_in(soap)) {
        // The body is well-formed XML: an Envelope of an unknown SOAP
        // version, or no envelope at all (gSOAP reports either in more
        // than one way).
        if (soap->error != SOAP_EOF && soap->error != SOAP_EOM)
            refuse_root(soap);
        return;
    }
    if (soap->version != 1 && soap->version != 2) {
        refuse_root(soap);
        return;
    }
    if (state)
        state->soap_version = soap->version;
    if (soap_recv_header(soap)) {
        if (soap->error == SOAP_MUSTUNDERSTAND && state) {
            const char *ns = soap_current_namespace_tag(soap, soap->tag);
            state->fault.not_understood_ns = ns ? ns : "";
            state->fault.not_understood_name = local_name(soap->tag);
        }
        return;
    }
    if (state)
        note_header(soap, state);
    if (soap_body_begin_in(soap))
        return;
    dispatch(soap, in_operation);
}

// True when the body holds more than white space (an empty body is a
// message without data).
bool has_content(const char *body, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!g_ascii_isspace(body[i]))
            return true;
    return false;
}

void serve_parsed_request(struct soap *soap)
{
    soap->imode = in_flags;
    soap->omode = out_flags;
    soap->mode = in_flags;
    soap_set_namespaces(soap, wsd_namespaces);
    bool in_operation = false;
    soap_begin(soap);
    wsd_request_state *state = wsd_request(soap);
    body_check check;
    if (has_content(message.in, message.in_left)) {
        check = check_body(message.in, message.in_left, soap->maxlevel, current_limits());
        message.root = check.root;
    }
    if (check.verdict != body_check::FINE) {
        if (check.doctype) {
            const char *peer = state ? state->peer.c_str() : "";
            LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "document type declarations", peer,
                        "request with a document type declaration refused from %s", peer);
        } else {
            log_malformed(soap, check.reason.c_str());
        }
        // Answered in the SOAP version of the envelope as far as it was read.
        if (state)
            state->soap_version = check.root == std::string(soap11_envelope) + '\x01' + "Envelope" ? 1 : 0;
        wsd_set_fault(soap, WSD_FAULT_SENDER,
                      {check.verdict == body_check::NOT_WELL_FORMED ? "ter:WellFormed" : "ter:InvalidArgs"},
                      check.reason);
    } else if (soap_begin_recv(soap)) {
        // An empty body is a message without data (a client probing for the
        // HTTP digest challenge sends one).
        if (soap->error == SOAP_EOF)
            soap->error = SOAP_NO_DATA;
    } else {
        serve_envelope(soap, state, &in_operation);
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
        if (state && state->authorization.empty()) {
            soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
            state->challenge = true;
        }
    }
    // A request the toolkit could not read (the fault calls' faults and
    // the body check's are no such thing).
    bool malformed = !in_operation && soap->error != SOAP_NO_METHOD && !(state && state->fault_set);
    wsd_prepare_fault(soap, in_operation);
    if (malformed)
        log_malformed(soap, state ? state->fault.reason.c_str() : nullptr);
    soap->version = state && state->soap_version == 1 ? 1 : 2;
    soap_send_fault(soap);
}

void serve_request(struct soap *soap)
{
    message.fprepareinitsend = soap->fprepareinitsend;
    soap->fprepareinitsend = answer_as_requested;
    serve_parsed_request(soap);
    soap->fprepareinitsend = message.fprepareinitsend;
}

} // namespace

void wsd_soap_set_limits(const wsd_soap_limits &l)
{
    std::lock_guard<std::mutex> guard(limits_lock);
    limits = l;
}

const char *wsd_request_text(size_t *length)
{
    *length = message.body ? message.length : 0;
    return message.body ? message.body : "";
}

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
    wsd_failure_clear();
    wsd_request_state *state = wsd_request(soap);
    if (!state) {
        answer->status = 500;
        return;
    }
    state->host = request.host;
    state->authorization.assign(request.authorization, 0, 4096);
    g_strlcpy(soap->path, request.target.c_str(), sizeof soap->path);
    if (request.method == "GET") {
        wsd_http_get(soap, request.target, request.if_none_match, answer);
        if (state->challenge) {
            answer->body.clear();
            for (const std::string &c : wsd_digest_challenges(state->stale))
                answer->headers.emplace_back("WWW-Authenticate", c);
        }
        return;
    }
    if (!wsd_path_served(request.target.c_str())) {
        answer->status = 404;
        return;
    }
    answer->body = wsd_answer_buffer_take();
    message = message_io{request.body, request.body_length, &answer->body, request.body_length, {},
                         nullptr,      request.body};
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
