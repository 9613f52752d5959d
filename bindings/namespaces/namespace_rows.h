// The rows of gSOAP namespace tables, each namespace written once: the
// tables of the host, the event service, the command-line client and the
// tests are put together from these (a row's prefix is what the generated
// code of that binding set names it). Constant rows, so a table made of
// them is filled before any code of the process runs.
#ifndef BINDINGS_NAMESPACE_ROWS_H
#define BINDINGS_NAMESPACE_ROWS_H

#include <stdsoap2.h>

// The same namespace under another prefix.
constexpr Namespace namespace_row_as(Namespace row, const char *prefix)
{
    row.id = prefix;
    return row;
}

// SOAP 1.2 envelope and encoding, SOAP 1.1 accepted as well.
constexpr Namespace NS_SOAP_ENV = {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope",
                                   "http://schemas.xmlsoap.org/soap/envelope/", nullptr};
constexpr Namespace NS_SOAP_ENC = {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding",
                                   "http://schemas.xmlsoap.org/soap/encoding/", nullptr};
constexpr Namespace NS_XSI = {"xsi", "http://www.w3.org/2001/XMLSchema-instance",
                              "http://www.w3.org/*/XMLSchema-instance", nullptr};
constexpr Namespace NS_XSD = {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema",
                              nullptr};
// WS-Security header and its UsernameToken (1.1 accepted as well).
constexpr Namespace NS_WSSE = {
    "wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", nullptr};
constexpr Namespace NS_WSU = {
    "wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr,
    nullptr};
// WS-Addressing 2005/08, 2004/08 accepted as well.
constexpr Namespace NS_WSA5 = {"wsa5", "http://www.w3.org/2005/08/addressing",
                               "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr};
// ONVIF: the schema, the error subcodes, the services.
constexpr Namespace NS_TT = {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr};
constexpr Namespace NS_TER = {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr};
constexpr Namespace NS_TDS = {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr};
constexpr Namespace NS_TAN = {"tan", "http://www.onvif.org/ver20/analytics/wsdl", nullptr, nullptr};
constexpr Namespace NS_AXT = {"axt", "http://www.onvif.org/ver20/analytics", nullptr, nullptr};
constexpr Namespace NS_END = {nullptr, nullptr, nullptr, nullptr};

#endif
