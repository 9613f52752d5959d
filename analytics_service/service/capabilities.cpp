// The service's capabilities, for the host and for GetServiceCapabilities.
#include "tan_service.h"

#include "wsd.h"

static bool *new_bool(struct soap *soap, bool value)
{
    bool *b = static_cast<bool *>(xsoap_malloc0(soap, sizeof(bool)));
    *b = value;
    return b;
}

void tan_capabilities(struct soap *soap, struct tan__Capabilities *caps)
{
    caps->RuleSupport = new_bool(soap, true);
    caps->AnalyticsModuleSupport = new_bool(soap, false);
    caps->RuleOptionsSupported = new_bool(soap, true);
}

// Registered with the service; the host calls it when it needs the
// capabilities. The private context lives on this thread's stack.
int tan_serialize_capabilities(void)
{
    struct soap ctx;
    soap_init(&ctx);
    auto *caps = static_cast<struct tan__Capabilities *>(xsoap_malloc0(&ctx, sizeof(struct tan__Capabilities)));
    tan_capabilities(&ctx, caps);
    int result = wsd_serialize_capabilities("tan", TAN_NAMESPACE, caps, "tan:Capabilities",
                                            reinterpret_cast<wsd_serialize_fn>(soap_serialize_tan__Capabilities),
                                            reinterpret_cast<wsd_put_fn>(soap_put_tan__Capabilities));
    soap_end(&ctx);
    soap_done(&ctx);
    return result;
}

int __tan2__GetServiceCapabilities(struct soap *soap, struct _tan__GetServiceCapabilities *request,
                                   struct _tan__GetServiceCapabilitiesResponse *response)
{
    if (!tan_request_allowed(soap, "tan:GetServiceCapabilities"))
        return SOAP_FAULT;
    response->Capabilities =
        static_cast<struct tan__Capabilities *>(xsoap_malloc0(soap, sizeof(struct tan__Capabilities)));
    tan_capabilities(soap, response->Capabilities);
    return SOAP_OK;
}
