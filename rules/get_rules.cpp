// GetRules.
#include "tan_service.h"

#include "wsd.h"

int __tan1__GetRules(struct soap *soap, struct _tan__GetRules *request, struct _tan__GetRulesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetRules"))
        return SOAP_FAULT;
    // Served once the rule engine is in place.
    soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
    return SOAP_FAULT;
}

extern "C" void get_rules_with_token(gpointer key, gpointer value, gpointer user_data)
{
}
