// A test-only service module: its operations park their requests, wake
// them and count their servings, so that the end-to-end tests can hold
// answers through the daemon's front end.
//   <p:Wait key="K" ms="N"/>  parks under K for N ms (needs a user login),
//                             then answers "woken MS" or "timed-out MS"
//   <p:Wake key="K"/>         wakes K, answers "ok"
//   <p:Servings key="K"/>     how often Wait K was served again
#include "wsd.h"
#include "wsd_park.h"

#include <stdsoap2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const char park_namespace[] = "urn:wsd:test:park";

std::mutex servings_lock;
std::map<std::string, int> servings;

int answer(struct soap *soap, const char *text)
{
    soap->encodingStyle = NULL;
    if (soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) || soap_body_begin_out(soap) ||
        soap_set_attr(soap, "xmlns:p", park_namespace, 1) || soap_element_begin_out(soap, "p:Answer", 0, NULL) ||
        soap_send(soap, text) || soap_element_end_out(soap, "p:Answer") || soap_body_end_out(soap) ||
        soap_envelope_end_out(soap) || soap_end_send(soap))
        return soap->error;
    return SOAP_OK;
}

int serve(struct soap *soap)
{
    const char *name = strchr(soap->tag, ':') ? strchr(soap->tag, ':') + 1 : soap->tag;
    const char *key_attr = soap_attr_value(soap, "key", 0, 0);
    std::string key = key_attr ? key_attr : "";
    const char *ms_attr = soap_attr_value(soap, "ms", 0, 0);
    int ms = ms_attr ? atoi(ms_attr) : 0;
    char text[64];
    if (!strcmp(name, "Wait")) {
        if (!wssecurity_uh_allowed_access(soap, "tan:GetRules"))
            return soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        int reason = wsd_park_reason(soap);
        if (reason == WSD_PARK_NONE)
            return wsd_park(soap, key.c_str(), ms);
        {
            std::lock_guard<std::mutex> guard(servings_lock);
            servings[key]++;
        }
        snprintf(text, sizeof text, "%s %ld", reason == WSD_PARK_WOKEN ? "woken" : "timed-out",
                 wsd_parked_ms(soap));
        return answer(soap, text);
    }
    wssecurity_uh_allowed_access(soap, "tan:GetServiceCapabilities");
    if (!strcmp(name, "Wake")) {
        wsd_wake(key.c_str());
        return answer(soap, "ok");
    }
    if (!strcmp(name, "Servings")) {
        std::lock_guard<std::mutex> guard(servings_lock);
        snprintf(text, sizeof text, "%d", servings[key]);
        return answer(soap, text);
    }
    return soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
}

int register_service(void)
{
    return wsd_services_register_service(park_namespace, "test/park", "", NULL, 1, 0, "");
}

__attribute__((constructor)) void park_module_init(void)
{
    wsd_services_register_init(register_service);
}

} // namespace

extern "C" int wsd_module_serve(struct soap *soap)
{
    return serve(soap);
}
