// What the analytics service module exports, and the helpers its operation
// files share.
#ifndef SERVICE_TAN_SERVICE_H
#define SERVICE_TAN_SERVICE_H

#include "tanH.h"
#include "onvif_names.h"

#include <glib.h>

// The ONVIF analytics service namespace.
#define TAN_NAMESPACE "http://www.onvif.org/ver20/analytics/wsdl"

// Installs the module's namespace table on a context.
int set_tan_namespaces(struct soap *soap);

// Fills a zero-filled capabilities record with the service's capabilities.
void tan_capabilities(struct soap *soap, struct tan__Capabilities *caps);

// GHashTable enumeration callback selecting the rules of one configuration.
extern "C" void get_rules_with_token(gpointer key, gpointer value, gpointer user_data);

// The first steps of every operation: installs the namespace table and asks
// the host whether the caller may invoke `access_name`. Returns false, with
// the not-authorized fault set on the context, when the caller is refused.
bool tan_request_allowed(struct soap *soap, const char *access_name);

// Entry point the host calls for a request whose body belongs to this
// service.
extern "C" int wsd_module_serve(struct soap *soap);

#endif
