// Load-time hand-over and service registration.
#include "tan_service.h"

#include "analytics.h"
#include "wsd.h"

// Guards the provider registry and the rule cache of the analytics library.
GMutex cache_mutex;

int tan_serialize_capabilities(void);

static int tan_register_service(void)
{
    return wsd_services_register_service(TAN_NAMESPACE, "norva/services", "onvif/services",
                                         tan_serialize_capabilities, 18, 6, "tan_service.conf");
}

__attribute__((constructor)) static void tan_module_init(void)
{
    wsd_services_register_init(tan_register_service);
    analytics_init_dbus();
}
