// A rule's parameters text: the content of a tt:Parameters element read
// through the rule parameters serializer. Whatever text it keeps must be
// namespace-complete XML that libxml2 reads back, with only the service's
// tt prefix given.
#include "namespace_rows.h"
#include "tanH.h"
#include "wsd.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const struct Namespace params_namespaces[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI, namespace_row_as(NS_XSD, "xs"), NS_TT, NS_AXT, NS_TAN, NS_END,
};

int xml_errors;

void count_error(void *, xmlErrorPtr err)
{
    if (err && err->level >= XML_ERR_ERROR)
        xml_errors++;
}

// True when libxml2 reads the text without an error, namespaces included.
bool reads_cleanly(const std::string &text)
{
    xml_errors = 0;
    xmlSetStructuredErrorFunc(NULL, count_error);
    xmlDocPtr parsed = xmlReadMemory(text.data(), static_cast<int>(text.size()), "params.xml", NULL,
                                     XML_PARSE_NONET);
    xmlSetStructuredErrorFunc(NULL, NULL);
    bool ok = parsed && xml_errors == 0;
    xmlFreeDoc(parsed);
    return ok;
}

// Splits the input at its first NUL: before it the attributes of the
// Parameters element (namespace declarations), after it the content.
void split(const uint8_t *data, size_t size, std::string *attrs, std::string *content)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    if (!nul) {
        content->assign(reinterpret_cast<const char *>(data), size);
        return;
    }
    attrs->assign(reinterpret_cast<const char *>(data), nul - data);
    content->assign(reinterpret_cast<const char *>(nul + 1), size - (nul - data) - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string attrs, content;
    split(data, size, &attrs, &content);
    if (attrs.find('>') != std::string::npos)
        return 0;
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
                       "<tt:Parameters xmlns:tt=\"http://www.onvif.org/ver10/schema\" " +
                       attrs + ">" + content + "</tt:Parameters></env:Body></env:Envelope>";
    // What the serializer keeps is checked when the sender's XML itself was
    // well-formed and namespace-correct; other input only must not crash it.
    bool sound = reads_cleanly(text);
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING | SOAP_XML_TREE);
    soap_set_namespaces(soap, params_namespaces);
    soap->maxlevel = 64;
    frecv_start(soap, text.data(), text.size());
    char *params = NULL;
    if (soap_begin_recv(soap) == SOAP_OK && soap_envelope_begin_in(soap) == SOAP_OK &&
        soap_body_begin_in(soap) == SOAP_OK && soap_in_tt__ItemListXML(soap, "tt:Parameters", &params, NULL) &&
        params && sound) {
        std::string doc = std::string("<tt:Parameters xmlns:tt=\"http://www.onvif.org/ver10/schema\">") + params +
                          "</tt:Parameters>";
        if (!reads_cleanly(doc)) {
            fprintf(stderr, "parameters text libxml2 refuses: %s\n", params);
            abort();
        }
    }
    frecv_end(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
