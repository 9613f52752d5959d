// The fault calls: each fault kind becomes the ONVIF SOAP 1.2 fault it
// stands for (code, subcodes, reason).
#include "wsd_host.h"

#include "wsdH.h"

#include <glib.h>

#include <cstring>
#include <string>

namespace {

struct fault_kind {
    int code;
    bool sender;            // env:Sender, else env:Receiver
    const char *subcode;    // first-level subcode
    const char *subsubcode; // second-level subcode, or null
    const char *reason;     // reason when the caller gives none
};

const fault_kind generic_faults[] = {
    {GENERIC_FAULT_NOT_AUTHORIZED, true, "ter:NotAuthorized", nullptr, "Sender not Authorized"},
    {GENERIC_FAULT_NOT_SUPPORTED, false, "ter:ActionNotSupported", nullptr, "Optional Action Not Implemented"},
    {GENERIC_FAULT_WITH_REASON, false, "ter:Action", nullptr, "Action Failed"},
};

const fault_kind analytics_faults[] = {
    {ANALYTICS_FAULT_RULE_NOT_STORED, false, "ter:Action", "ter:TooManyRules",
     "There is not enough space in the device to add the rules to the configuration"},
    {ANALYTICS_FAULT_NO_CONFIG, true, "ter:InvalidArgVal", "ter:NoConfig",
     "The VideoAnalyticsConfiguration does not exist"},
    {ANALYTICS_FAULT_RULE_REJECTED, true, "ter:InvalidArgVal", "ter:InvalidRule",
     "The suggested rules configuration is not valid on the device"},
    {ANALYTICS_FAULT_NO_PROVIDER, true, "ter:InvalidArgVal", "ter:InvalidRule",
     "No rule provider serves the rule type"},
    {ANALYTICS_FAULT_RULE_EXISTS, true, "ter:InvalidArgVal", "ter:RuleAlreadyExistent",
     "The same rule name exists already in the configuration"},
    {ANALYTICS_FAULT_RULE_NOT_FOUND, true, "ter:InvalidArgVal", "ter:RuleNotExistent",
     "The rule name or names do not exist"},
};

const fault_kind action_failed = {-1, false, "ter:Action", nullptr, "Action Failed"};

const fault_kind &find_kind(const fault_kind *kinds, size_t n, int code)
{
    for (size_t i = 0; i < n; i++)
        if (kinds[i].code == code)
            return kinds[i];
    return action_failed;
}

int set_fault(struct soap *soap, const fault_kind &kind, const char *reason)
{
    const char *text = reason ? reason : kind.reason;
    if (kind.sender)
        soap_sender_fault_subcode(soap, kind.subcode, text, NULL);
    else
        soap_receiver_fault_subcode(soap, kind.subcode, text, NULL);
    if (kind.subsubcode && soap->fault && soap->fault->SOAP_ENV__Code &&
        soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode) {
        auto *sub = static_cast<struct SOAP_ENV__Code *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Code)));
        if (sub) {
            soap_default_SOAP_ENV__Code(soap, sub);
            sub->SOAP_ENV__Value = soap_strdup(soap, kind.subsubcode);
            soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = sub;
        }
    }
    if (wsd_request_state *state = wsd_request(soap))
        state->fault_set = true;
    soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

} // namespace

extern "C" int soap_fault_generic(struct soap *soap, int code, const char *reason)
{
    // A refused login may say why (a nonce too long, too many logins).
    wsd_request_state *state = wsd_request(soap);
    if (code == GENERIC_FAULT_NOT_AUTHORIZED && !reason && state && !state->refusal.empty())
        reason = soap_strdup(soap, state->refusal.c_str());
    return set_fault(soap, find_kind(generic_faults, G_N_ELEMENTS(generic_faults), code), reason);
}

extern "C" int soap_fault_analytics_service(struct soap *soap, int code, const char *reason)
{
    return set_fault(soap, find_kind(analytics_faults, G_N_ELEMENTS(analytics_faults), code), reason);
}

extern "C" int soap_fault_with_detail(struct soap *soap, int sender, const char *subcode, const char *reason,
                                      const char *detail_xml)
{
    const char *detail = detail_xml ? soap_strdup(soap, detail_xml) : NULL;
    if (sender)
        soap_sender_fault_subcode(soap, subcode, soap_strdup(soap, reason), detail);
    else
        soap_receiver_fault_subcode(soap, subcode, soap_strdup(soap, reason), detail);
    if (wsd_request_state *state = wsd_request(soap))
        state->fault_set = true;
    soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

int wsd_fault_action_not_supported(struct soap *soap)
{
    return soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
}

void wsd_prepare_fault(struct soap *soap, bool in_operation)
{
    wsd_request_state *state = wsd_request(soap);
    if (state && state->fault_set)
        return;
    if (!soap->error)
        return;
    if (in_operation) {
        // The operation failed without a fault of its own: report what the
        // toolkit recorded as an action failure.
        soap_set_fault(soap);
        const char *recorded = soap->fault ? *soap_faultstring(soap) : NULL;
        std::string reason = recorded && *recorded ? recorded : "Action Failed";
        soap->fault = NULL;
        soap_receiver_fault_subcode(soap, "ter:Action", soap_strdup(soap, reason.c_str()), NULL);
        soap->error = SOAP_FAULT;
        return;
    }
    // A request the toolkit could not take: the sender's fault.
    soap_set_fault(soap);
    const char *recorded = soap->fault ? *soap_faultstring(soap) : NULL;
    std::string reason = recorded && *recorded ? recorded : "Invalid request";
    int err = soap->error;
    soap->fault = NULL;
    if (err == SOAP_NO_METHOD) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
        return;
    }
    soap_sender_fault_subcode(soap, "ter:InvalidArgs", soap_strdup(soap, reason.c_str()), NULL);
    soap->error = SOAP_FAULT;
}
