// A subscription's Filter as a client sends it: read through the filter
// reader, then taken apart into topic and message content filters, which
// are tried on a sample event. Nothing a client writes may crash it, and a
// filter that is accepted must match or not without failing.
#include "event_filter.h"
#include "onvif_names.h"
#include "tevH.h"
#include "wsd.h"

#include <cstdint>
#include <string>

namespace {

const struct Namespace filter_namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", NULL},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"tt", TT_NAMESPACE, NULL, NULL},
    {"tev", TEV_NAMESPACE, NULL, NULL},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
                       "<tev:Filter xmlns:tev=\"" TEV_NAMESPACE
                       "\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">" +
                       std::string(reinterpret_cast<const char *>(data), size) +
                       "</tev:Filter></env:Body></env:Envelope>";
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING | SOAP_XML_TREE);
    soap_set_namespaces(soap, filter_namespaces);
    soap->maxlevel = 64;
    frecv_start(soap, text.data(), text.size());
    char *filter_text = NULL;
    if (soap_begin_recv(soap) == SOAP_OK && soap_envelope_begin_in(soap) == SOAP_OK &&
        soap_body_begin_in(soap) == SOAP_OK && soap_in_tev__FilterText(soap, "tev:Filter", &filter_text, NULL) &&
        filter_text) {
        event_filter filter;
        std::string why;
        if (parse_filter(filter_text, &filter, &why) == filter_fault::NONE) {
            event_record e;
            e.rule = "r";
            e.topic = "tns1:RuleEngine/FieldDetector/ObjectsInside";
            e.operation = "Changed";
            e.source = {{"VideoAnalyticsConfigurationToken", "0"}, {"Rule", "r"}};
            e.key = {{"ObjectId", "1"}};
            e.data = {{"IsInside", "true"}};
            auto doc = message_doc(e);
            topic_matches(filter, parse_topic(e.topic));
            content_matches(filter, doc.get());
        }
    }
    frecv_end(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
