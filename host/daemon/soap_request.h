// Serving one SOAP request that the HTTP layer has read whole: parse the
// envelope, route the body to the service that owns its namespace (or the
// device service), answer or fault.
#ifndef HOST_DAEMON_SOAP_REQUEST_H
#define HOST_DAEMON_SOAP_REQUEST_H

#include <stdsoap2.h>

#include <string>
#include <utility>
#include <vector>

// Mode flags of the contexts that serve requests: plain XML in and out (the
// HTTP layer frames the message; the toolkit sees the body only).
const int wsd_soap_io_flags = SOAP_ENC_PLAIN | SOAP_C_UTFSTRING;
const int wsd_soap_in_flags = wsd_soap_io_flags | SOAP_XML_TREE;
const int wsd_soap_out_flags = wsd_soap_io_flags | SOAP_IO_BUFFER | SOAP_XML_TREE;

// What the HTTP layer read: the request target as sent (path and query), the
// headers the serving needs, and the body (exactly its Content-Length or the
// decoded chunks; its bytes stay valid and are followed by a NUL).
struct wsd_http_request {
    std::string method = "POST"; // or "GET" of a document services registered
    std::string target;
    std::string host;          // Host header, "" when there is none
    std::string authorization; // Authorization header, "" when there is none
    std::string if_none_match; // If-None-Match header of a GET, "" when there is none
    std::string content_type;
    const char *body = "";
    size_t body_length = 0;
};

// What the HTTP layer sends back.
struct wsd_http_answer {
    int status = 200;
    std::string media_type; // Content-Type of the body
    std::string body;
    // Further headers (WWW-Authenticate of a 401 answer).
    std::vector<std::pair<std::string, std::string>> headers;
    bool held = false; // nothing to send yet: the request was parked
};

// Serves one request on the context. The caller has set up the context's
// request state (wsd_request: peer, local_address, park_job, and on a second
// serving of a parked request the state the first serving left, whose
// authentication decision stands); the serving fills in host and
// authorization from the request. An answer to a SOAP 1.2 request goes out
// as application/soap+xml, one to a SOAP 1.1 request as text/xml. The
// caller ends the request with soap_destroy/soap_end.
void wsd_serve_request(struct soap *soap, const wsd_http_request &request, wsd_http_answer *answer);

// The whole body of the request the calling thread serves (valid while it
// serves it), for an operation that reads it again in its own way.
const char *wsd_request_text(size_t *length);

// True when the request target (with or without a query) is a path the
// daemon serves.
bool wsd_path_served(const char *target);

// Bounds on what one request may hold, beyond the context's own (message
// size, nesting depth, array and string lengths). A request past them is
// refused with env:Sender / ter:InvalidArgs before gSOAP reads it.
struct wsd_soap_limits {
    size_t max_attributes = 64;           // attributes of one element (namespace declarations aside)
    size_t max_element_namespaces = 256;  // namespace declarations on one element
    size_t max_namespaces_in_scope = 256; // declarations on an element and those around it
    size_t max_namespaces = 4096;         // namespace declarations in one message
    size_t max_pre_auth_bytes = 65536;    // body of an operation open to anyone (PRE_AUTH)
};
void wsd_soap_set_limits(const wsd_soap_limits &limits);

#endif
