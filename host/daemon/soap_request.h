// Serving one SOAP request: parse the envelope, route the body to the
// service that owns its namespace (or the device service), answer or fault.
#ifndef HOST_DAEMON_SOAP_REQUEST_H
#define HOST_DAEMON_SOAP_REQUEST_H

#include <stdsoap2.h>

// Mode flags of the contexts that serve requests.
const int wsd_soap_io_flags = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING;
const int wsd_soap_in_flags = wsd_soap_io_flags | SOAP_XML_TREE;
const int wsd_soap_out_flags = wsd_soap_io_flags | SOAP_IO_STORE | SOAP_XML_TREE;

// Bounds on what one request may hold, beyond the context's own (message
// size, nesting depth, array and string lengths). A request past them is
// refused with env:Sender / ter:InvalidArgs before gSOAP reads it.
struct wsd_soap_limits {
    size_t max_attributes = 64;            // attributes of one element (namespace declarations aside)
    size_t max_element_namespaces = 256;   // namespace declarations on one element
    size_t max_namespaces_in_scope = 256;  // declarations on an element and those around it
    size_t max_namespaces = 4096;          // namespace declarations in one message
    size_t max_pre_auth_bytes = 65536;     // body of an operation open to anyone (PRE_AUTH)
};
void wsd_soap_set_limits(const wsd_soap_limits &limits);

// Serves one request read from the context (its socket, or whatever its
// frecv reads): parse, route, answer or fault. The caller ends the request
// with soap_destroy/soap_end.
void wsd_serve_request(struct soap *soap);

#endif
