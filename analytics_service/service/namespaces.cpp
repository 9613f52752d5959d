// The module's namespace table and the request prologue.
#include "tan_service.h"

#include "wsd.h"

static const struct Namespace tan_namespaces_table[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", NULL},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"xs", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", NULL, NULL},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", NULL, NULL},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", NULL, NULL},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", NULL},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", NULL},
    {"tt", TT_NAMESPACE, NULL, NULL},
    {"tns1", "http://www.onvif.org/ver10/topics", NULL, NULL},
    {"axt", "http://www.onvif.org/ver20/analytics", NULL, NULL},
    {"tan", TAN_NAMESPACE, NULL, NULL},
    {"ter", "http://www.onvif.org/ver10/error", NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

int set_tan_namespaces(struct soap *soap)
{
    return soap_set_namespaces(soap, tan_namespaces_table);
}

bool tan_request_allowed(struct soap *soap, const char *access_name)
{
    set_tan_namespaces(soap);
    if (wssecurity_uh_allowed_access(soap, access_name) == 0) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    return true;
}

extern "C" int wsd_module_serve(struct soap *soap)
{
    set_tan_namespaces(soap);
    return tan_serve_request(soap);
}
