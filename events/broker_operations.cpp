// The event service's broker operations: AddEventBroker, DeleteEventBroker
// and GetEventBrokers, over the broker store (broker_store.h) and the MQTT
// publisher's connection status (mqtt_publisher.h). A broker's password is
// never answered back.
#include "broker_store.h"
#include "events_service.h"
#include "mqtt_publisher.h"

#include "wsd.h"

namespace {

int refused(struct soap *soap, broker_refusal r, const std::string &why)
{
    switch (r) {
    case broker_refusal::TOO_MANY:
        return soap_fault_onvif(soap, 0, "ter:Action", "ter:TooManyEventBrokers", why.c_str());
    case broker_refusal::INVALID_PROTOCOL:
        return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:InvalidProtocol", why.c_str());
    case broker_refusal::INVALID_FILTER:
        return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:InvalidFilter", why.c_str());
    case broker_refusal::INVALID_ADDRESS:
        return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:InvalidAddress", why.c_str());
    case broker_refusal::UNKNOWN:
        return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:InvalidAddress",
                                "no event broker has that address");
    case broker_refusal::NOT_STORED:
        return soap_fault_onvif(soap, 0, "ter:Action", nullptr, why.c_str());
    case broker_refusal::INVALID_ARGUMENT:
    case broker_refusal::NONE:
        break;
    }
    return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", nullptr, why.c_str());
}

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace

int __tev1__AddEventBroker(struct soap *soap, struct _tev__AddEventBroker *request,
                           struct _tev__AddEventBrokerResponse *)
{
    if (!tev_request_allowed(soap, "tev:AddEventBroker"))
        return SOAP_FAULT;
    const tev__EventBrokerConfig *in = request->EventBroker;
    if (!in || !in->Address)
        return refused(soap, broker_refusal::INVALID_ADDRESS, "the EventBroker has no Address");
    // No key store and no certification path validation policies here: the
    // broker's certificate is checked against the device's CA file.
    if ((in->CertificateID && *in->CertificateID) ||
        (in->CertPathValidationPolicyID && *in->CertPathValidationPolicyID))
        return refused(
            soap, broker_refusal::INVALID_ARGUMENT,
            "the device has no key store: CertificateID and CertPathValidationPolicyID are not supported");
    broker_config c;
    c.address = in->Address;
    c.topic_prefix = text_or_empty(in->TopicPrefix);
    c.user = text_or_empty(in->UserName);
    c.password = text_or_empty(in->Password);
    c.filter_text = text_or_empty(in->PublishFilter);
    c.qos = in->QoS ? *in->QoS : 0;
    std::string why;
    broker_refusal r = broker_store::add(std::move(c), &why);
    if (r != broker_refusal::NONE)
        return refused(soap, r, why);
    return SOAP_OK;
}

int __tev1__DeleteEventBroker(struct soap *soap, struct _tev__DeleteEventBroker *request,
                              struct _tev__DeleteEventBrokerResponse *)
{
    if (!tev_request_allowed(soap, "tev:DeleteEventBroker"))
        return SOAP_FAULT;
    broker_refusal r = broker_store::remove(text_or_empty(request->Address));
    if (r != broker_refusal::NONE)
        return refused(soap, r, "the broker configuration cannot be stored");
    return SOAP_OK;
}

int __tev1__GetEventBrokers(struct soap *soap, struct _tev__GetEventBrokers *request,
                            struct _tev__GetEventBrokersResponse *response)
{
    if (!tev_request_allowed(soap, "tev:GetEventBrokers"))
        return SOAP_FAULT;
    std::vector<broker_config> all = broker_store::list(), out;
    for (broker_config &b : all)
        if (!request->Address || b.address == request->Address)
            out.push_back(std::move(b));
    if (request->Address && out.empty())
        return refused(soap, broker_refusal::UNKNOWN, "");
    response->__sizeEventBroker = int(out.size());
    response->EventBroker =
        static_cast<tev__EventBrokerConfig *>(xsoap_malloc0(soap, out.size() * sizeof(tev__EventBrokerConfig)));
    for (size_t i = 0; i < out.size(); i++) {
        tev__EventBrokerConfig &e = response->EventBroker[i];
        const broker_config &b = out[i];
        e.Address = xsoap_strdup(soap, b.address.c_str());
        e.TopicPrefix = xsoap_strdup(soap, b.topic_prefix.c_str());
        if (!b.user.empty())
            e.UserName = xsoap_strdup(soap, b.user.c_str());
        if (!b.filter_text.empty())
            e.PublishFilter = xsoap_strdup(soap, b.filter_text.c_str());
        e.QoS = static_cast<int *>(xsoap_malloc0(soap, sizeof(int)));
        *e.QoS = b.qos;
        e.Status = xsoap_strdup(soap, mqtt_publisher::status(b.address).c_str());
    }
    return SOAP_OK;
}
