// The analytics-module operations: the service offers no analytics modules,
// so each one refuses after the prologue.
#include "tan_service.h"

#include "wsd.h"

// Both ways out return SOAP_FAULT, so a handler that returns this result never reports success and
// its response stays unfilled.
static int refuse(struct soap *soap, const char *access_name)
{
    // A request turned down by this check ends here and never gets the not-supported fault below.
    if (!tan_request_allowed(soap, access_name))
        return SOAP_FAULT;
    soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
    return SOAP_FAULT;
}

// The request and response are left unnamed because neither is read: what the client sends cannot
// change the answer.
int __tan2__GetSupportedAnalyticsModules(struct soap *soap, struct _tan__GetSupportedAnalyticsModules *,
                                         struct _tan__GetSupportedAnalyticsModulesResponse *)
{
    // The text is the name the access check receives, so it has to match the operation of its own
    // handler.
    return refuse(soap, "tan:GetSupportedAnalyticsModules");
}

int __tan2__CreateAnalyticsModules(struct soap *soap, struct _tan__CreateAnalyticsModules *,
                                   struct _tan__CreateAnalyticsModulesResponse *)
{
    return refuse(soap, "tan:CreateAnalyticsModules");
}

int __tan2__DeleteAnalyticsModules(struct soap *soap, struct _tan__DeleteAnalyticsModules *,
                                   struct _tan__DeleteAnalyticsModulesResponse *)
{
    return refuse(soap, "tan:DeleteAnalyticsModules");
}

// Reading is refused like changing: the client gets a fault, not an empty list of modules.
int __tan2__GetAnalyticsModules(struct soap *soap, struct _tan__GetAnalyticsModules *,
                                struct _tan__GetAnalyticsModulesResponse *)
{
    return refuse(soap, "tan:GetAnalyticsModules");
}

int __tan2__ModifyAnalyticsModules(struct soap *soap, struct _tan__ModifyAnalyticsModules *,
                                   struct _tan__ModifyAnalyticsModulesResponse *)
{
    return refuse(soap, "tan:ModifyAnalyticsModules");
}

// Refused without looking at the configuration, so an unknown token gets the same answer as a
// known one.
int __tan2__GetAnalyticsModuleOptions(struct soap *soap, struct _tan__GetAnalyticsModuleOptions *,
                                      struct _tan__GetAnalyticsModuleOptionsResponse *)
{
    return refuse(soap, "tan:GetAnalyticsModuleOptions");
}
