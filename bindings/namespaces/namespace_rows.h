// The rows of gSOAP namespace tables, each namespace written once: the
// tables of the host, the service modules (events, media, media2), the
// command-line client and the tests are put together from these (a row's
// prefix is what the generated code of that binding set names it). Constant
// rows, so a table made of them is filled before any code of the process
// runs. A service module's table is service_namespace_table(its own rows):
// SERVICE_ROWS first, so that no module can lack a row the host writes into
// its answers (the WS-Addressing reply, the fault subcodes).
#ifndef BINDINGS_NAMESPACE_ROWS_H
#define BINDINGS_NAMESPACE_ROWS_H

#include "onvif_names.h"

#include <stdsoap2.h>

#include <array>
#include <cstddef>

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
constexpr Namespace NS_TT = {"tt", TT_NAMESPACE, nullptr, nullptr};
constexpr Namespace NS_TER = {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr};
constexpr Namespace NS_TDS = {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr};
constexpr Namespace NS_TAN = {"tan", "http://www.onvif.org/ver20/analytics/wsdl", nullptr, nullptr};
constexpr Namespace NS_AXT = {"axt", "http://www.onvif.org/ver20/analytics", nullptr, nullptr};
constexpr Namespace NS_TNS1 = {"tns1", "http://www.onvif.org/ver10/topics", nullptr, nullptr};
constexpr Namespace NS_TEV = {"tev", "http://www.onvif.org/ver10/events/wsdl", nullptr, nullptr};
constexpr Namespace NS_TRT = {"trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr};
constexpr Namespace NS_TR2 = {"tr2", "http://www.onvif.org/ver20/media/wsdl", nullptr, nullptr};
// WS-BaseNotification, WS-Topics and WS-ResourceFramework (the event service).
constexpr Namespace NS_WSNT = {"wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr};
constexpr Namespace NS_WSTOP = {"wstop", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr};
constexpr Namespace NS_WSRFBF = {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2", nullptr, nullptr};
constexpr Namespace NS_WSRFR = {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2", nullptr, nullptr};
// XML signature and exclusive canonicalization (WS-Security).
constexpr Namespace NS_C14N = {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr};
constexpr Namespace NS_DS = {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr};
// WS-Discovery 2005/04 (a Probe sent to the device service).
constexpr Namespace NS_DISCOVERY = {"d", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr};
constexpr Namespace NS_END = {nullptr, nullptr, nullptr, nullptr};

// The rows every service module's table starts with: the envelope and the
// schema types, the header blocks the host reads and writes (WS-Security,
// the WS-Addressing reply) and the ONVIF fault subcodes.
constexpr Namespace SERVICE_ROWS[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI, namespace_row_as(NS_XSD, "xs"), NS_WSSE, NS_WSU, NS_WSA5, NS_TT, NS_TER,
};
constexpr size_t SERVICE_ROW_COUNT = sizeof SERVICE_ROWS / sizeof SERVICE_ROWS[0];

// A service module's table: SERVICE_ROWS, the module's own rows, the end.
template <size_t N>
constexpr std::array<Namespace, SERVICE_ROW_COUNT + N + 1> service_namespace_table(const Namespace (&own)[N])
{
    std::array<Namespace, SERVICE_ROW_COUNT + N + 1> table{};
    size_t i = 0;
    for (const Namespace &row : SERVICE_ROWS)
        table[i++] = row;
    for (const Namespace &row : own)
        table[i++] = row;
    table[i] = NS_END;
    return table;
}

#endif
