// Serving one SOAP request: parse the envelope, route the body to the
// service that owns its namespace (or the device service), answer or fault.
#ifndef HOST_DAEMON_SOAP_REQUEST_H
#define HOST_DAEMON_SOAP_REQUEST_H

#include <stdsoap2.h>

// Mode flags of the contexts that serve requests.
const int wsd_soap_io_flags = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING;
const int wsd_soap_in_flags = wsd_soap_io_flags | SOAP_XML_TREE;
const int wsd_soap_out_flags = wsd_soap_io_flags | SOAP_IO_STORE | SOAP_XML_TREE;

// Serves one request read from the context (its socket, or whatever its
// frecv reads): parse, route, answer or fault. The caller ends the request
// with soap_destroy/soap_end.
void wsd_serve_request(struct soap *soap);

#endif
