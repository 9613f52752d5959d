// GetRuleOptions.
#include "tan_service.h"

#include "wsd.h"

int __tan1__GetRuleOptions(struct soap *soap, struct _tan__GetRuleOptions *request, struct _tan__GetRuleOptionsResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetRuleOptions"))
        return SOAP_FAULT;
    // Served once the rule engine is in place.
    soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
    return SOAP_FAULT;
}
