// A provider's options text as GetRuleOptions reads it: any XML element,
// parsed into a DOM on a fresh context from the text. Options the analytics
// library publishes (well-formed, namespace-well-formed, no document type:
// the library's own check) must come out well-formed when written again.
#include "tanH.h"
#include "onvif_names.h"
#include "wsd.h"
#include "xml_check.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const struct Namespace options_namespaces[] = {
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"xs", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"tt", TT_NAMESPACE, NULL, NULL},
    {"axt", "http://www.onvif.org/ver20/analytics", NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

void no_errors(void *, xmlErrorPtr) {}

bool well_formed(const char *text, size_t size)
{
    xmlSetStructuredErrorFunc(NULL, no_errors);
    xmlDocPtr parsed = xmlReadMemory(text, static_cast<int>(size), "options.xml", NULL, XML_PARSE_NONET);
    xmlSetStructuredErrorFunc(NULL, NULL);
    xmlFreeDoc(parsed);
    return parsed != NULL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING | SOAP_XML_TREE | SOAP_DOM_TREE);
    soap_set_namespaces(soap, options_namespaces);
    soap->maxlevel = 64;
    soap->maxlength = 1 << 20;
    frecv_start(soap, reinterpret_cast<const char *>(data), size);
    xsd__anyType dom;
    soap_default_xsd__anyType(soap, &dom);
    bool read = soap_begin_recv(soap) == SOAP_OK && soap_in_xsd__anyType(soap, NULL, &dom, NULL) &&
                soap_end_recv(soap) == SOAP_OK;
    frecv_end(soap);
    // Options the library would publish must come out well-formed; other
    // text only must not crash the reader.
    std::string text(reinterpret_cast<const char *>(data), size);
    bool published = text.find('\0') == std::string::npos && analytics_xml_problem(text.c_str()).empty();
    if (read && published) {
        fsend_start(soap, 1024);
        soap->error = SOAP_OK;
        if (soap_begin_send(soap) == SOAP_OK &&
            soap_out_xsd__anyType(soap, "tt:Options", -1, &dom, NULL) == SOAP_OK &&
            soap_end_send(soap) == SOAP_OK) {
            std::string out = fsend_get_buf(soap);
            if (!well_formed(out.data(), out.size())) {
                fprintf(stderr, "options written back are not well-formed XML: %s\n", out.c_str());
                abort();
            }
        }
        fsend_end(soap);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
