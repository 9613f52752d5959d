// The device-service subset the host serves itself.
#ifndef HOST_DAEMON_DEVICE_H
#define HOST_DAEMON_DEVICE_H

struct soap;

#define WSD_DEVICE_NAMESPACE "http://www.onvif.org/ver10/device/wsdl"
#define WSD_DEVICE_PATH "onvif/device_service"

// The access policy of the device service's operations (device.policy),
// added by the daemon before it loads the modules.
extern const char WSD_DEVICE_POLICY[];

// Serves a device-service request whose body element has been peeked.
int wsd_device_serve(struct soap *soap, bool *in_operation);

#ifdef __cplusplus
#include <string>
// True when the start tag of a capabilities element has the boolean
// attribute set to true ("true" or "1").
bool wsd_capability_attribute(const std::string &xml, const char *attribute);
#endif

#endif
