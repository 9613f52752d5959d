// The device-service subset: answered by the host from what services
// registered.
#include "device.h"

#include "wsd_host.h"

int wsd_device_serve(struct soap *soap, bool *in_operation)
{
    (void)in_operation;
    return wsd_fault_action_not_supported(soap);
}
