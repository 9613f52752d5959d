// Serving one SOAP request: the body is taken whole into memory and checked
// (well-formed XML within the bounds on attributes and namespace
// declarations), the envelope and header are read, the caller is
// authenticated for the operation its first body element names before the
// body is deserialized, the body goes to the service that owns the namespace
// of that element, and the answer or the fault is written in the SOAP
// version of the request.
#include "soap_request.h"

#include "device.h"
#include "wsd_host.h"
#include "wsdH.h"

#include <expat.h>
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

// --- The body, whole and checked -------------------------------------------

// The outcome of the check of a request body.
struct body_check {
    enum { FINE, NOT_WELL_FORMED, OUT_OF_BOUNDS } verdict = FINE;
    std::string reason;
    std::string root; // namespace, \x01 and local name of the root element
};

// Walks the body once with expat: well-formed XML with namespaces, no
// document type declaration, nesting, attributes and namespace declarations
// within their bounds. Expat's cost is linear in the body; gSOAP only sees a
// body that passed, so its per-element costs stay bounded too.
struct xml_scan {
    XML_Parser parser;
    const wsd_soap_limits *bounds;
    unsigned max_depth;
    unsigned depth = 0;
    size_t element_namespaces = 0; // declarations on the element being opened
    size_t in_scope = 0;           // declarations on it and the elements around it
    std::vector<size_t> declared;  // declarations of each open element
    size_t namespaces = 0;         // declarations in the whole body
    body_check result;
    std::string root;              // namespace, \x01 and local name of the root element

    void refuse(const std::string &reason)
    {
        if (result.verdict == body_check::FINE) {
            result.verdict = body_check::OUT_OF_BOUNDS;
            result.reason = reason;
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL scan_namespace(void *data, const XML_Char *, const XML_Char *)
{
    auto *scan = static_cast<xml_scan *>(data);
    scan->element_namespaces++;
    scan->in_scope++;
    scan->namespaces++;
    if (scan->element_namespaces > scan->bounds->max_element_namespaces)
        scan->refuse("Too many namespace declarations on one element (at most " +
                     std::to_string(scan->bounds->max_element_namespaces) + ")");
    else if (scan->in_scope > scan->bounds->max_namespaces_in_scope)
        scan->refuse("Too many namespace declarations in scope (at most " +
                     std::to_string(scan->bounds->max_namespaces_in_scope) + ")");
    else if (scan->namespaces > scan->bounds->max_namespaces)
        scan->refuse("Too many namespace declarations in the message (at most " +
                     std::to_string(scan->bounds->max_namespaces) + ")");
}

void XMLCALL scan_start(void *data, const XML_Char *name, const XML_Char **atts)
{
    auto *scan = static_cast<xml_scan *>(data);
    scan->declared.push_back(scan->element_namespaces);
    scan->element_namespaces = 0;
    if (scan->depth == 0 && scan->root.empty())
        scan->root = name;
    size_t n = 0;
    for (const XML_Char **a = atts; *a; a += 2)
        n++;
    if (n > scan->bounds->max_attributes)
        scan->refuse("Too many attributes on one element (at most " + std::to_string(scan->bounds->max_attributes) +
                     ")");
    else if (++scan->depth > scan->max_depth)
        scan->refuse("Elements nested too deep (at most " + std::to_string(scan->max_depth) + " levels)");
}

void XMLCALL scan_end(void *data, const XML_Char *)
{
    auto *scan = static_cast<xml_scan *>(data);
    if (scan->depth)
        scan->depth--;
    if (!scan->declared.empty()) {
        scan->in_scope -= scan->declared.back();
        scan->declared.pop_back();
    }
}

void XMLCALL scan_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    // A SOAP message may not carry one: gSOAP would skip it and leave its
    // entities unexpanded.
    static_cast<xml_scan *>(data)->refuse("A SOAP message must not contain a document type declaration");
}

body_check check_body(const std::string &body, unsigned max_depth)
{
    const wsd_soap_limits bounds = current_limits();
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
    body_check result;
    if (!parser) {
        result.verdict = body_check::OUT_OF_BOUNDS;
        result.reason = "Out of memory";
        return result;
    }
    xml_scan scan{parser, &bounds, max_depth ? max_depth : 64u, 0, 0, 0, {}, 0, {}, {}};
    XML_SetUserData(parser, &scan);
    XML_SetStartNamespaceDeclHandler(parser, scan_namespace);
    XML_SetElementHandler(parser, scan_start, scan_end);
    XML_SetStartDoctypeDeclHandler(parser, scan_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    result = scan.result;
    result.root = scan.root;
    if (result.verdict == body_check::FINE && status != XML_STATUS_OK) {
        result.verdict = body_check::NOT_WELL_FORMED;
        result.reason = std::string("The request is not well-formed XML: ") +
                        XML_ErrorString(XML_GetErrorCode(parser)) + " (line " +
                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ")";
    }
    XML_ParserFree(parser);
    return result;
}

// The body of the request being served, handed to gSOAP from memory once it
// is whole and checked. The reader runs per request on the thread serving
// it.
struct taken_body {
    size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
    int (*fprepareinitsend)(struct soap *) = nullptr;
    std::string body;
    size_t at = 0;
    std::string leftover; // bytes after the body: the start of the next request
    std::string root;     // its root element, as the check found it
};
thread_local taken_body taken;

size_t body_recv(struct soap *, char *buf, size_t len)
{
    size_t n = std::min(len, taken.body.size() - taken.at);
    memcpy(buf, taken.body.data() + taken.at, n);
    taken.at += n;
    return n;
}

// Reads the rest of the request body into memory: exactly the declared
// length after an HTTP head with one, the chunked body, or whatever the
// context reads up to its end. False when it is larger than the request
// bound.
bool take_body(struct soap *soap)
{
    std::string &body = taken.body;
    body.clear();
    taken.at = 0;
    taken.leftover.clear();
    const bool http = soap->status != 0;
    const bool chunked = (soap->mode & SOAP_IO) == SOAP_IO_CHUNK;
    const ULONG64 length = http && !chunked ? soap->length : 0;
    const ULONG64 bound = soap->recv_maxlength ? soap->recv_maxlength : (ULONG64)1 << 30;
    if (soap->ahead && (int)soap->ahead != EOF) {
        body += static_cast<char>(soap->ahead);
        soap->ahead = 0;
    }
    for (;;) {
        body.append(soap->buf + soap->bufidx, soap->buflen - soap->bufidx);
        soap->bufidx = soap->buflen;
        if (length && body.size() >= length)
            break;
        if (body.size() > bound)
            return false;
        if (soap_recv(soap)) {
            if (soap->error == SOAP_EOM) // past the context's message bound
                return false;
            break; // the end of the body (or of the connection)
        }
    }
    if (length && body.size() > length) {
        taken.leftover = body.substr(length);
        body.resize(length);
    }
    // A body shorter than declared leaves nothing to frame the next request by.
    if (length && body.size() < length)
        soap->keep_alive = 0;
    if (body.size() > bound)
        return false;
    // gSOAP reads the body again, from memory, plainly.
    soap->error = SOAP_OK;
    soap->bufidx = soap->buflen = 0;
    soap->ahead = 0;
    soap->mode &= ~(SOAP_IO | SOAP_ENC_ZLIB);
    soap->chunksize = 0;
    soap->chunkbuflen = 0;
    soap->count = 0;
    soap->length = 0;
    taken.frecv = soap->frecv;
    soap->frecv = body_recv;
    return true;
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
    return taken.fprepareinitsend ? taken.fprepareinitsend(soap) : SOAP_OK;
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
    state->response_action = std::string(ns) + "/" + operation + "Response";
    const wsd_soap_limits bounds = current_limits();
    if (access == 1 && bounds.max_pre_auth_bytes && taken.body.size() > bounds.max_pre_auth_bytes) {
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

// Dispatches a request whose envelope, header and body start have been read.
int dispatch(struct soap *soap, bool *in_operation)
{
    if (soap_peek_element(soap))
        return soap->error;
    wsd_request_state *state = wsd_request(soap);
    const char *ns = soap_current_namespace_tag(soap, soap->tag);
    if (state && ns && !admit(soap, ns, state))
        return soap->error;
    // From here on the context's header is the answer's.
    wsd_answer_header(soap, false);
    if (ns && strcmp(ns, WSD_DEVICE_NAMESPACE) == 0) {
        wsd_device_serve(soap, in_operation);
        *in_operation = state && state->operation_started;
        return soap->error;
    }
    const wsd_service *service = wsd_service_for_namespace(ns);
    if (!service || !service->serve)
        return wsd_fault_action_not_supported(soap);
    soap->error = service->serve(soap);
    *in_operation = state && state->operation_started;
    return soap->error;
}

// A root element that is no SOAP envelope gSOAP reads: an Envelope of
// another namespace is a version mismatch, anything else a sender's fault.
void refuse_root(struct soap *soap)
{
    const char *local = strrchr(taken.root.c_str(), '\x01');
    local = local ? local + 1 : taken.root.c_str();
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
    wsd_request_state *state = wsd_request(soap);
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
    } else {
        if (!take_body(soap)) {
            soap->keep_alive = 0;
            wsd_set_fault(soap, WSD_FAULT_SENDER, {"ter:InvalidArgs"}, "The request is too large");
        } else {
            body_check check = check_body(taken.body, soap->maxlevel);
            taken.root = check.root;
            if (check.verdict == body_check::FINE)
                serve_envelope(soap, state, &in_operation);
            else {
                g_message("request from %s refused: %s", state ? state->peer.c_str() : "", check.reason.c_str());
                // Answered in the SOAP version of the envelope as far as it
                // was read.
                if (state)
                    state->soap_version = check.root == std::string(soap11_envelope) + '\x01' + "Envelope" ? 1 : 0;
                wsd_set_fault(soap, WSD_FAULT_SENDER,
                              {check.verdict == body_check::NOT_WELL_FORMED ? "ter:WellFormed" : "ter:InvalidArgs"},
                              check.reason);
            }
        }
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
    wsd_prepare_fault(soap, in_operation);
    soap->version = state && state->soap_version == 1 ? 1 : 2;
    soap_send_fault(soap);
}

void serve_request(struct soap *soap)
{
    taken = taken_body();
    taken.fprepareinitsend = soap->fprepareinitsend;
    soap->fprepareinitsend = answer_as_requested;
    serve_parsed_request(soap);
    soap->fprepareinitsend = taken.fprepareinitsend;
    if (taken.frecv) {
        soap->frecv = taken.frecv;
        // What followed the body is the next request's start.
        size_t n = std::min(taken.leftover.size(), sizeof soap->buf);
        memcpy(soap->buf, taken.leftover.data(), n);
        soap->bufidx = 0;
        soap->buflen = n;
        soap->ahead = 0;
    }
    taken = taken_body();
}

} // namespace

void wsd_soap_set_limits(const wsd_soap_limits &l)
{
    std::lock_guard<std::mutex> guard(limits_lock);
    limits = l;
}

void wsd_serve_request(struct soap *soap)
{
    serve_request(soap);
}
