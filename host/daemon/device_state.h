// What the device service reports about the device (the [device] settings
// group) and what it keeps across restarts in the state folder: the
// configurable scopes, the discovery mode and the endpoint reference.
#ifndef HOST_DAEMON_DEVICE_STATE_H
#define HOST_DAEMON_DEVICE_STATE_H

#include <string>
#include <vector>

struct wsd_device_settings {
    std::string manufacturer = "wsd";
    std::string model = "wsd";
    std::string firmware_version = "1.0";
    std::string serial_number = "0";
    std::string hardware_id = "wsd";
    // Fixed scopes: onvif://www.onvif.org/type/..., /hardware/, /name/,
    // /location/, then any whole scope URIs of the "scopes" key.
    std::vector<std::string> scope_types = {"video_analytics"};
    std::string scope_hardware; // default: the model
    std::string scope_name;     // default: the model
    std::vector<std::string> scope_locations;
    std::vector<std::string> extra_scopes;
    std::string wsdl_url = "http://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl";
    int max_scopes = 64;        // configurable scopes kept at most
    int max_scope_length = 512; // characters of one scope URI
    bool discovery = false;     // WS-Discovery runs (the daemon's "discovery" setting)
    std::string state_dir;      // what the device keeps across restarts (the daemon's "state_dir" setting)
};

// Starts the device state: the fixed scopes from the settings, the rest from
// state_dir/device.state (created with a fresh endpoint reference when
// missing). An empty state_dir keeps changes in memory only. False, with the
// reason in *error, when a fixed scope is not a URI, or the state file exists
// but cannot be read or a new one not written.
bool wsd_device_state_open(const std::string &state_dir, const wsd_device_settings &settings, std::string *error);

const wsd_device_settings &wsd_device_config(void);

struct wsd_scope {
    std::string uri;
    bool fixed;
};

// Fixed scopes first, then the configurable ones, in the order they were set.
std::vector<wsd_scope> wsd_device_scopes(void);
// "urn:uuid:..." of this device, the same across restarts.
std::string wsd_device_endpoint(void);
bool wsd_device_discoverable(void);
// Grows by one whenever the scopes change (discovery announces it).
unsigned wsd_device_metadata_version(void);

enum wsd_scope_result {
    WSD_SCOPES_OK,
    WSD_SCOPES_INVALID,   // not an absolute URI, or too long
    WSD_SCOPES_FIXED,     // names a fixed scope (remove)
    WSD_SCOPES_OVERWRITE, // would overwrite a fixed scope (set, add)
    WSD_SCOPES_NOT_FOUND, // not a scope of the device (remove)
    WSD_SCOPES_TOO_MANY,
    WSD_SCOPES_NOT_KEPT, // the state file could not be written; nothing changed
};

// Each change applies whole or not at all, and is on disk before it returns OK.
wsd_scope_result wsd_device_set_scopes(const std::vector<std::string> &scopes);
wsd_scope_result wsd_device_add_scopes(const std::vector<std::string> &scopes);
wsd_scope_result wsd_device_remove_scopes(const std::vector<std::string> &scopes);
// False when the state file could not be written (nothing changed).
bool wsd_device_set_discoverable(bool discoverable);

#endif
