// The host's namespace table: what the host itself reads and writes (the
// SOAP envelope, the WS-Security header, faults, the device service and
// the WS-Discovery Probe it answers).
#include "wsd_host.h"

#include "namespace_rows.h"

// Also the toolkit's default table for every new context of the process.
struct Namespace namespaces[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI, NS_XSD, NS_WSSE,      NS_WSU,
    NS_WSA5,     NS_TT,       NS_TDS, NS_TER, NS_DISCOVERY, NS_END,
};

const struct Namespace *const wsd_namespaces = namespaces;
