// What the event service module's files share.
#ifndef EVENTS_EVENTS_SERVICE_H
#define EVENTS_EVENTS_SERVICE_H

#include "event_filter.h"
#include "pull_points.h"
#include "tevH.h"

#include <string>

// Subscription addresses: http://HOST/onvif/event_service/subscription/ID
#define TEV_SUBSCRIPTION_PREFIX "onvif/event_service/subscription/"

int set_tev_namespaces(struct soap *soap);

// Installs the namespace table and asks the host whether the caller may
// invoke `access_name`; false (not-authorized fault set) when refused.
bool tev_request_allowed(struct soap *soap, const char *access_name);

// "http://host[:port]" the request came in on.
std::string tev_base_address(struct soap *soap);
// The subscription id of the request's path, "" when it names none.
std::string tev_subscription_id(struct soap *soap);

// A WS-BaseNotification / WS-ResourceFramework fault: subcode and detail
// element `element` (e.g. "wsrfr:ResourceUnknownFault"), `extra` the
// elements its fault type adds. Returns SOAP_FAULT.
int tev_fault(struct soap *soap, bool sender, const char *element, const char *reason,
              const std::string &extra = std::string());

// The service's capabilities, for the host (GetServices).
int tev_serialize_capabilities(void);
void tev_capabilities(struct soap *soap, struct tev__Capabilities *caps);

extern "C" int wsd_module_serve(struct soap *soap);

#endif
