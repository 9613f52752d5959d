// The device-service subset: answered by the host from what services
// registered (service discovery), from the system (clock, hostname, network
// interfaces), and from the device's settings and kept state (device
// information, scopes, discovery mode).
#include "device.h"
#include "device_state.h"
#include "discovery.h"
#include "soap_request.h"

#include "wsd_host.h"
#include "wsdH.h"
#include "wsdStub.h"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Answers the ONVIF device-service operations for the host. wsd_device_serve hands the request to
// gSOAP, which calls the matching handler here; the handler first asks refused() for access, then
// builds its reply from the registered services, the system or the kept device state. Reply
// structures and strings are allocated in the soap context, so they outlive the handler and are
// released with that context. A handler returns SOAP_OK with the response filled in, or another
// code with the error recorded in soap. Scope and discovery-mode changes are passed on to the
// device state, whose result is translated into an ONVIF fault.
const char analytics_namespace[] = "http://www.onvif.org/ver20/analytics/wsdl";
const char media_namespace[] = "http://www.onvif.org/ver10/media/wsdl";
const char events_namespace[] = "http://www.onvif.org/ver10/events/wsdl";
// Version reported for the device service itself.
const int device_major = 2;
const int device_minor = 60;

// The path clients use for a service: its "onvif/..." path when it has one.
const std::string &service_path(const wsd_service &s)
{
    // The tests run in order of preference: an "onvif/" path2, then an "onvif/" path1, then
    // whichever is left, path2 winning when both are set. With path1 "onvif/media" and path2
    // "media2" the first test fails and the second picks path1. The result refers into s, so it
    // must not outlive the service entry.
    if (g_str_has_prefix(s.path2.c_str(), "onvif/") || s.path1.empty())
        return s.path2;
    if (g_str_has_prefix(s.path1.c_str(), "onvif/") || s.path2.empty())
        return s.path1;
    return s.path2;
}


// Takes memory from the soap context, so nothing here frees it. The memory arrives uninitialised
// and no constructor runs: T must be a plain gSOAP structure, and a soap_default_ call is what
// clears the fields a caller does not set. Null when memory runs out.
template <typename T>
T *alloc(struct soap *soap)
{
    return static_cast<T *>(soap_malloc(soap, sizeof(T)));
}

// Null when memory runs out; the numbers are copied, so the result does not depend on the caller's
// variables.
tt__OnvifVersion *version(struct soap *soap, int major, int minor)
{
    auto *v = alloc<tt__OnvifVersion>(soap);
    if (v) {
        soap_default_tt__OnvifVersion(soap, v);
        v->Major = major;
        v->Minor = minor;
    }
    return v;
}

// Optional attributes are pointers in the gSOAP structures: null leaves the attribute out of the
// reply, while a pointer to false writes an explicit "false". Running out of memory therefore only
// drops the attribute.
bool *new_bool(struct soap *soap, bool value)
{
    auto *b = alloc<bool>(soap);
    if (b)
        *b = value;
    return b;
}

// sender tells whose mistake it was: true blames the request, false blames the device. subsubcode
// may be null when the fault has no finer code. The return value is meant to be returned straight
// from a handler.
int device_fault(struct soap *soap, bool sender, const char *subcode, const char *subsubcode, const char *reason)
{
    return soap_fault_onvif(soap, sender, subcode, subsubcode, reason);
}

// Returns true when the handler must stop. The not-authorized fault has then already been set, so
// the handler only returns SOAP_FAULT. It has to come before any other work in a handler, or a
// refused client could still read or change state.
bool refused(struct soap *soap, const char *access_name)
{
    if (wssecurity_uh_allowed_access(soap, access_name))
        return false;
    soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
    return true;
}

// All three parts are allocated before any is filled, so a caller gets a complete date and time or
// null.
tt__DateTime *date_time(struct soap *soap, const struct tm &tm)
{
    auto *dt = alloc<tt__DateTime>(soap);
    auto *t = alloc<tt__Time>(soap);
    auto *d = alloc<tt__Date>(soap);
    if (!dt || !t || !d)
        return nullptr;
    t->Hour = tm.tm_hour;
    t->Minute = tm.tm_min;
    t->Second = tm.tm_sec;
    // struct tm counts years from 1900 and months from 0: tm_year 125 and tm_mon 0 become 2025 and
    // 1.
    d->Year = tm.tm_year + 1900;
    d->Month = tm.tm_mon + 1;
    d->Day = tm.tm_mday;
    dt->Time = t;
    dt->Date = d;
    return dt;
}

// A POSIX TZ text for the local time zone of the moment (e.g. "UTC0",
// "CET-1"): the zone's name and its offset west of Greenwich.
std::string posix_tz(const struct tm &local)
{
    // Only ASCII letters of the zone name are kept, because an unquoted POSIX zone name may hold
    // nothing else and needs at least three of them. A zone named "+03" leaves an empty name and
    // is written as "LOC".
    std::string name;
    for (const char *p = local.tm_zone ? local.tm_zone : ""; *p; p++)
        if (g_ascii_isalpha(*p))
            name += *p;
    if (name.size() < 3)
        name = "LOC";
    // tm_gmtoff counts seconds east of Greenwich while POSIX counts west as positive, hence the
    // sign change. During summer time the usual extra hour is taken out again, so the text gives
    // the standard offset: at UTC+2 in summer, -7200 + 3600 = -3600, which prints as "-1".
    long west = -local.tm_gmtoff;
    if (local.tm_isdst > 0)
        west += 3600;
    char offset[32];
    // The sign is written apart from the digits so that offsets under an hour keep it: west =
    // -1800 gives "-0:30", where dividing the signed number would lose the minus. UTC+5:30 gives a
    // = 19800, a remainder of 1800 and the text "-5:30".
    long a = west < 0 ? -west : west;
    if (a % 3600)
        snprintf(offset, sizeof offset, "%s%ld:%02ld", west < 0 ? "-" : "", a / 3600, (a % 3600) / 60);
    else
        snprintf(offset, sizeof offset, "%s%ld", west < 0 ? "-" : "", a / 3600);
    return name + offset;
}

} // namespace

// True when the capabilities element carries the boolean attribute with the
// value true.
bool wsd_capability_attribute(const std::string &xml, const char *attribute)
{
    // The leading space makes the name match from its start, so asking for "RuleSupport" does not
    // hit an attribute that merely ends in that word.
    std::string key = std::string(" ") + attribute + "=";
    // The search stops at the first '>', so attributes of child elements do not count. Without a
    // '>' the whole text is searched, and an empty text finds nothing and gives false.
    size_t end = xml.find('>');
    for (size_t at = xml.find(key); at != std::string::npos && at < end; at = xml.find(key, at + 1)) {
        size_t v = at + key.size();
        // A match without a quote after the equals sign is not an attribute value, so the search
        // goes on from the next character.
        if (v >= xml.size() || (xml[v] != '"' && xml[v] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it, so the other kind may occur
        // inside. The first properly quoted match decides the answer; later ones are not looked
        // at.
        size_t close = xml.find(xml[v], v + 1);
        if (close == std::string::npos)
            return false;
        std::string value = xml.substr(v + 1, close - v - 1);
        return value == "true" || value == "1";
    }
    return false;
}

namespace {

// Tells whether WS-Discovery is configured to run, which is separate from the discovery mode a
// client can set. Both capability replies and GetDiscoveryMode ask here, so they agree with one
// another.
bool discovery_built()
{
    return wsd_device_config().discovery;
}

// Builds the typed capabilities used by both GetServiceCapabilities and GetServices. Null when one
// of the four structures cannot be allocated. A feature added to the service must be switched on
// here and, where the older reply has the same field, in device_capabilities too.
tds__DeviceServiceCapabilities *device_service_capabilities(struct soap *soap)
{
    auto *caps = alloc<tds__DeviceServiceCapabilities>(soap);
    auto *net = alloc<tds__NetworkCapabilities>(soap);
    auto *sec = alloc<tds__SecurityCapabilities>(soap);
    auto *sys = alloc<tds__SystemCapabilities>(soap);
    if (!caps || !net || !sec || !sys)
        return nullptr;
    soap_default_tds__NetworkCapabilities(soap, net);
    soap_default_tds__SecurityCapabilities(soap, sec);
    soap_default_tds__SystemCapabilities(soap, sys);
    net->IPFilter = new_bool(soap, false);
    net->ZeroConfiguration = new_bool(soap, false);
    net->IPVersion6 = new_bool(soap, false);
    net->DynDNS = new_bool(soap, false);
    net->Dot11Configuration = new_bool(soap, false);
    net->HostnameFromDHCP = new_bool(soap, false);
    sec->TLS1_x002e0 = new_bool(soap, false);
    sec->TLS1_x002e1 = new_bool(soap, false);
    sec->TLS1_x002e2 = new_bool(soap, false);
    sec->OnboardKeyGeneration = new_bool(soap, false);
    sec->AccessPolicyConfig = new_bool(soap, false);
    // The positive security entries are the default access policy and the two ways to log in,
    // UsernameToken and HTTP digest; the TLS and other token entries are reported as false.
    sec->DefaultAccessPolicy = new_bool(soap, true);
    sec->X_x002e509Token = new_bool(soap, false);
    sec->SAMLToken = new_bool(soap, false);
    sec->KerberosToken = new_bool(soap, false);
    sec->UsernameToken = new_bool(soap, true);
    sec->HttpDigest = new_bool(soap, true);
    sec->RELToken = new_bool(soap, false);
    bool discovery = discovery_built();
    sys->DiscoveryResolve = new_bool(soap, discovery);
    sys->DiscoveryBye = new_bool(soap, discovery);
    sys->RemoteDiscovery = new_bool(soap, false);
    sys->SystemBackup = new_bool(soap, false);
    sys->SystemLogging = new_bool(soap, false);
    sys->FirmwareUpgrade = new_bool(soap, false);
    // This flag is the inverse of the two discovery flags above, so all three are derived from the
    // same value and cannot contradict each other.
    sys->DiscoveryNotSupported = new_bool(soap, !discovery);
    sys->NetworkConfigNotSupported = new_bool(soap, true);
    sys->UserConfigNotSupported = new_bool(soap, true);
    caps->Network = net;
    caps->Security = sec;
    caps->System = sys;
    return caps;
}

// GetCapabilities' Device section, matching GetServiceCapabilities.
tt__DeviceCapabilities *device_capabilities(struct soap *soap)
{
    auto *d = alloc<tt__DeviceCapabilities>(soap);
    auto *net = alloc<tt__NetworkCapabilities>(soap);
    auto *sys = alloc<tt__SystemCapabilities>(soap);
    auto *sec = alloc<tt__SecurityCapabilities>(soap);
    if (!d || !net || !sys || !sec)
        return nullptr;
    soap_default_tt__DeviceCapabilities(soap, d);
    soap_default_tt__NetworkCapabilities(soap, net);
    soap_default_tt__SystemCapabilities(soap, sys);
    soap_default_tt__SecurityCapabilities(soap, sec);
    // The address is built for the request being served, so the section cannot be cached and
    // reused for another request.
    d->XAddr = wsd_request_url(soap, WSD_DEVICE_PATH);
    net->IPFilter = new_bool(soap, false);
    net->ZeroConfiguration = new_bool(soap, false);
    net->IPVersion6 = new_bool(soap, false);
    net->DynDNS = new_bool(soap, false);
    bool discovery = discovery_built();
    // These fields are plain booleans, unlike the pointers in the network section, so they are
    // assigned directly.
    sys->DiscoveryResolve = discovery;
    sys->DiscoveryBye = discovery;
    // The count and the pointer belong together: the version is a list of one, the same number
    // that GetServices reports for this service.
    sys->__sizeSupportedVersions = 1;
    sys->SupportedVersions = version(soap, device_major, device_minor);
    d->Network = net;
    d->System = sys;
    d->Security = sec;
    return d;
}

// Takes the two flags from the capabilities text of the registered service. An absent attribute,
// or an empty text, reads as false. If memory runs out the section is left as the caller
// initialised it.
void analytics_section(struct soap *soap, tt__Capabilities *caps, const wsd_service &service)
{
    std::string xml = wsd_service_capabilities_xml(service);
    auto *a = alloc<tt__AnalyticsCapabilities>(soap);
    if (!a)
        return;
    soap_default_tt__AnalyticsCapabilities(soap, a);
    a->XAddr = wsd_request_url(soap, service_path(service).c_str());
    a->RuleSupport = wsd_capability_attribute(xml, "RuleSupport");
    a->AnalyticsModuleSupport = wsd_capability_attribute(xml, "AnalyticsModuleSupport");
    caps->Analytics = a;
}

// Reports the streaming transports as explicit false values rather than leaving them out. Unlike
// the analytics and events sections it does not read the service's own capabilities text.
void media_section(struct soap *soap, tt__Capabilities *caps, const wsd_service &service)
{
    auto *m = alloc<tt__MediaCapabilities>(soap);
    auto *streaming = alloc<tt__RealTimeStreamingCapabilities>(soap);
    if (!m || !streaming)
        return;
    soap_default_tt__RealTimeStreamingCapabilities(soap, streaming);
    streaming->RTPMulticast = new_bool(soap, false);
    streaming->RTP_USCORETCP = new_bool(soap, false);
    streaming->RTP_USCORERTSP_USCORETCP = new_bool(soap, false);
    m->XAddr = wsd_request_url(soap, service_path(service).c_str());
    m->StreamingCapabilities = streaming;
    caps->Media = m;
}

// A registered event service serves pull points.
void events_section(struct soap *soap, tt__Capabilities *caps, const wsd_service &service)
{
    std::string xml = wsd_service_capabilities_xml(service);
    auto *e = alloc<tt__EventCapabilities>(soap);
    if (!e)
        return;
    e->XAddr = wsd_request_url(soap, service_path(service).c_str());
    e->WSSubscriptionPolicySupport = wsd_capability_attribute(xml, "WSSubscriptionPolicySupport");
    // This one is fixed because registration alone implies it; the two flags around it come from
    // the service's capabilities text and are false when it does not name them.
    e->WSPullPointSupport = true;
    e->WSPausableSubscriptionManagerInterfaceSupport =
        wsd_capability_attribute(xml, "WSPausableSubscriptionManagerInterfaceSupport");
    caps->Events = e;
}

// The sections of GetCapabilities that registered services fill: the
// service's namespace, its category and how its section is written.
struct capability_section {
    // The key under which the service is looked up in the registry; a section whose namespace
    // nobody registered is skipped.
    const char *ns;
    tt__CapabilityCategory category;
    // Called only after the service was found, which is why it takes a reference. It hangs its
    // section onto the given capabilities and reports nothing back.
    void (*fill)(struct soap *, tt__Capabilities *, const wsd_service &);
};

// GetCapabilities walks this table, so a further category needs only a row here and a fill
// function. The device section is not in it, because the host serves that itself and needs no
// registered service.
const capability_section capability_sections[] = {
    {analytics_namespace, tt__CapabilityCategory__Analytics, analytics_section},
    {events_namespace, tt__CapabilityCategory__Events, events_section},
    {media_namespace, tt__CapabilityCategory__Media, media_section},
};

} // namespace

int __tds__GetServices(struct soap *soap, struct _tds__GetServices *request,
                       struct _tds__GetServicesResponse *response)
{
    if (refused(soap, "tds:GetServices"))
        return SOAP_FAULT;
    const auto &services = wsd_services();
    // One more than the registered services, because entry 0 is the device service itself. With
    // three services n is 4, and list[1] describes services[0].
    int n = static_cast<int>(services.size()) + 1;
    auto *list = static_cast<tds__Service *>(soap_malloc(soap, n * sizeof(tds__Service)));
    if (!list)
        return soap->error = SOAP_EOM;
    // Each entry is initialised before any is filled, so Capabilities stays null where it is not
    // set below and is left out of the reply.
    for (int i = 0; i < n; i++)
        soap_default_tds__Service(soap, &list[i]);
    list[0].Namespace = soap_strdup(soap, WSD_DEVICE_NAMESPACE);
    list[0].XAddr = wsd_request_url(soap, WSD_DEVICE_PATH);
    list[0].Version = version(soap, device_major, device_minor);
    if (request->IncludeCapability) {
        auto *c = alloc<_tds__Service_Capabilities>(soap);
        if (!c)
            return soap->error = SOAP_EOM;
        soap_default__tds__Service_Capabilities(soap, c);
        // The host's own capabilities are a typed structure, while those of registered services
        // are passed on as XML text through __any.
        c->Capabilities = device_service_capabilities(soap);
        list[0].Capabilities = c;
    }
    for (int i = 1; i < n; i++) {
        const wsd_service &s = services[i - 1];
        list[i].Namespace = soap_strdup(soap, s.ns.c_str());
        list[i].XAddr = wsd_request_url(soap, service_path(s).c_str());
        list[i].Version = version(soap, s.major, s.minor);
        if (request->IncludeCapability) {
            std::string caps = wsd_service_capabilities_xml(s);
            // A service without capabilities text, or one for which memory runs out here, is still
            // listed, only without its Capabilities element.
            if (!caps.empty()) {
                auto *c = alloc<_tds__Service_Capabilities>(soap);
                if (c) {
                    soap_default__tds__Service_Capabilities(soap, c);
                    // The text goes into the reply as literal XML without escaping, so it has to
                    // be one well-formed element. It is copied because caps ends with this block.
                    c->__any = soap_strdup(soap, caps.c_str());
                    list[i].Capabilities = c;
                }
            }
        }
    }
    response->__sizeService = n;
    response->Service = list;
    return SOAP_OK;
}

int __tds__GetServiceCapabilities(struct soap *soap, struct _tds__GetServiceCapabilities *,
                                  struct _tds__GetServiceCapabilitiesResponse *response)
{
    if (refused(soap, "tds:GetServiceCapabilities"))
        return SOAP_FAULT;
    response->Capabilities = device_service_capabilities(soap);
    // The assignment both records the out-of-memory error in soap and returns it.
    return response->Capabilities ? SOAP_OK : (soap->error = SOAP_EOM);
}

int __tds__GetCapabilities(struct soap *soap, struct _tds__GetCapabilities *request,
                           struct _tds__GetCapabilitiesResponse *response)
{
    if (refused(soap, "tds:GetCapabilities"))
        return SOAP_FAULT;
    // A request that names no category asks for all of them, and so includes the device section.
    bool all = request->__sizeCategory <= 0;
    bool want_device = all;
    std::vector<tt__CapabilityCategory> wanted;
    for (int i = 0; i < request->__sizeCategory; i++) {
        // "All" may stand anywhere in the list and overrides the other entries. Device is tracked
        // apart because it has no row in the table; the remaining categories are collected and
        // matched below.
        if (request->Category[i] == tt__CapabilityCategory__All)
            all = want_device = true;
        else if (request->Category[i] == tt__CapabilityCategory__Device)
            want_device = true;
        else
            wanted.push_back(request->Category[i]);
    }
    auto *caps = alloc<tt__Capabilities>(soap);
    if (!caps)
        return soap->error = SOAP_EOM;
    soap_default_tt__Capabilities(soap, caps);
    bool any = false;
    for (const auto &section : capability_sections) {
        // A category without a row in the table, such as Imaging, matches nothing here and has no
        // effect unless it was the only kind asked for.
        if (!all && std::find(wanted.begin(), wanted.end(), section.category) == wanted.end())
            continue;
        // A wanted section whose service is not registered is skipped without a fault. Asking for
        // Media and Device with no media service returns the device section alone.
        const wsd_service *service = wsd_service_for_namespace(section.ns);
        if (!service)
            continue;
        section.fill(soap, caps, *service);
        any = true;
    }
    if (want_device) {
        caps->Device = device_capabilities(soap);
        if (!caps->Device)
            return soap->error = SOAP_EOM;
        any = true;
    }
    // Reached only when specific categories were named and none could be served, for example
    // Imaging alone. A request for all always has the device section and cannot end here.
    if (!any) // none of the requested categories is served here
        return device_fault(soap, false, "ter:ActionNotSupported", "ter:NoSuchService",
                            "The requested service is not supported");
    response->Capabilities = caps;
    return SOAP_OK;
}

int __tds__GetDeviceInformation(struct soap *soap, struct _tds__GetDeviceInformation *,
                                struct _tds__GetDeviceInformationResponse *response)
{
    if (refused(soap, "tds:GetDeviceInformation"))
        return SOAP_FAULT;
    // The strings belong to the settings, so they are copied into the soap context for the reply.
    const wsd_device_settings &c = wsd_device_config();
    response->Manufacturer = soap_strdup(soap, c.manufacturer.c_str());
    response->Model = soap_strdup(soap, c.model.c_str());
    response->FirmwareVersion = soap_strdup(soap, c.firmware_version.c_str());
    response->SerialNumber = soap_strdup(soap, c.serial_number.c_str());
    response->HardwareId = soap_strdup(soap, c.hardware_id.c_str());
    return SOAP_OK;
}

int __tds__GetScopes(struct soap *soap, struct _tds__GetScopes *, struct _tds__GetScopesResponse *response)
{
    if (refused(soap, "tds:GetScopes"))
        return SOAP_FAULT;
    // This is a copy taken under the state's lock, so a scope change made by another request
    // meanwhile does not disturb the loop.
    std::vector<wsd_scope> scopes = wsd_device_scopes();
    // The extra entry keeps the allocation from being zero bytes when there are no scopes; it is
    // not counted in __sizeScopes.
    auto *list = static_cast<tt__Scope *>(soap_malloc(soap, (scopes.size() + 1) * sizeof(tt__Scope)));
    if (!list)
        return soap->error = SOAP_EOM;
    for (size_t i = 0; i < scopes.size(); i++) {
        list[i].ScopeDef = scopes[i].fixed ? tt__ScopeDefinition__Fixed : tt__ScopeDefinition__Configurable;
        list[i].ScopeItem = soap_strdup(soap, scopes[i].uri.c_str());
    }
    response->__sizeScopes = static_cast<int>(scopes.size());
    response->Scopes = list;
    return SOAP_OK;
}

namespace {

// Turns gSOAP's array into strings the state functions take. A null entry becomes an empty string,
// which set and add refuse as invalid and remove reports as not found. A count of zero gives an
// empty list.
std::vector<std::string> uri_list(int n, char **items)
{
    std::vector<std::string> list;
    for (int i = 0; i < n; i++)
        list.push_back(items[i] ? items[i] : "");
    return list;
}

// The ONVIF fault of a refused scope change, or SOAP_OK.
int scope_answer(struct soap *soap, wsd_scope_result result)
{
    // Faults with sender true are ones the client can cure by changing its request; too many
    // scopes and a failed write are reported as the device's. A result not listed ends in the
    // storage fault below.
    switch (result) {
    case WSD_SCOPES_OK:
        return SOAP_OK;
    case WSD_SCOPES_INVALID:
        return device_fault(soap, true, "ter:InvalidArgVal", nullptr,
                            "A scope is not an absolute URI or is too long");
    case WSD_SCOPES_FIXED:
        return device_fault(soap, true, "ter:OperationProhibited", "ter:FixedScope",
                            "Trying to Remove fixed scope parameter, command rejected.");
    case WSD_SCOPES_OVERWRITE:
        return device_fault(soap, true, "ter:OperationProhibited", "ter:ScopeOverwrite",
                            "Scope parameter overwrites fixed device scope setting, command rejected.");
    case WSD_SCOPES_NOT_FOUND:
        return device_fault(soap, true, "ter:InvalidArgVal", "ter:NoScope",
                            "Trying to Remove scope which does not exist.");
    case WSD_SCOPES_TOO_MANY:
        return device_fault(soap, false, "ter:Action", "ter:TooManyScopes",
                            "The requested scope list exceeds the supported number of scopes.");
    case WSD_SCOPES_NOT_KEPT:
        break;
    }
    return device_fault(soap, false, "ter:Action", nullptr, "The scopes could not be stored; nothing changed");
}

} // namespace

int __tds__SetScopes(struct soap *soap, struct _tds__SetScopes *request, struct _tds__SetScopesResponse *)
{
    if (refused(soap, "tds:SetScopes"))
        return SOAP_FAULT;
    // An empty list is accepted and removes all configurable scopes; the fixed ones stay in any
    // case.
    return scope_answer(soap, wsd_device_set_scopes(uri_list(request->__sizeScopes, request->Scopes)));
}

int __tds__AddScopes(struct soap *soap, struct _tds__AddScopes *request, struct _tds__AddScopesResponse *)
{
    if (refused(soap, "tds:AddScopes"))
        return SOAP_FAULT;
    return scope_answer(soap, wsd_device_add_scopes(uri_list(request->__sizeScopeItem, request->ScopeItem)));
}

int __tds__RemoveScopes(struct soap *soap, struct _tds__RemoveScopes *request,
                        struct _tds__RemoveScopesResponse *response)
{
    if (refused(soap, "tds:RemoveScopes"))
        return SOAP_FAULT;
    // The removal comes first and covers the whole list or nothing, so the reply can name the
    // requested scopes as the removed ones.
    int result = scope_answer(soap,
                              wsd_device_remove_scopes(uri_list(request->__sizeScopeItem, request->ScopeItem)));
    if (result == SOAP_OK) {
        // The reply points at the request's own array instead of copying it; both live in the same
        // soap context until the reply is sent.
        response->__sizeScopeItem = request->__sizeScopeItem;
        response->ScopeItem = request->ScopeItem;
    }
    return result;
}

int __tds__GetDiscoveryMode(struct soap *soap, struct _tds__GetDiscoveryMode *,
                            struct _tds__GetDiscoveryModeResponse *response)
{
    if (refused(soap, "tds:GetDiscoveryMode"))
        return SOAP_FAULT;
    // Without WS-Discovery running nothing can find the device, whatever
    // mode was set (the set mode is kept for when discovery runs).
    response->DiscoveryMode = discovery_built() && wsd_device_discoverable() ? tt__DiscoveryMode__Discoverable
                                                                             : tt__DiscoveryMode__NonDiscoverable;
    return SOAP_OK;
}

int __tds__SetDiscoveryMode(struct soap *soap, struct _tds__SetDiscoveryMode *request,
                            struct _tds__SetDiscoveryModeResponse *)
{
    if (refused(soap, "tds:SetDiscoveryMode"))
        return SOAP_FAULT;
    // Any value other than Discoverable turns discovery off. On failure the old mode stays in
    // force, and setting the mode already in force succeeds without a write.
    if (!wsd_device_set_discoverable(request->DiscoveryMode == tt__DiscoveryMode__Discoverable))
        return device_fault(soap, false, "ter:Action", nullptr, "The discovery mode could not be stored");
    return SOAP_OK;
}

int __tds__GetEndpointReference(struct soap *soap, struct _tds__GetEndpointReference *,
                                struct _tds__GetEndpointReferenceResponse *response)
{
    if (refused(soap, "tds:GetEndpointReference"))
        return SOAP_FAULT;
    // The endpoint comes back as a temporary string that lives until the end of this statement, so
    // it must be copied within it.
    response->GUID = soap_strdup(soap, wsd_device_endpoint().c_str());
    return response->GUID ? SOAP_OK : (soap->error = SOAP_EOM);
}

// A directed Probe: answered whether or not the device is discoverable by
// multicast (the mode governs multicast only), with no match when the probe
// asks for other types or scopes.
int __d__Probe(struct soap *soap, struct _d__Probe *, struct _d__ProbeMatches *response)
{
    if (refused(soap, "d:Probe"))
        return SOAP_FAULT;
    size_t length = 0;
    // The probe is read from the raw request text, because the typed request parameter is not used
    // for the types and scopes it asks for.
    const char *text = wsd_request_text(&length);
    wsd_discovery_target target;
    // The target describes this device and must be complete before wsd_discovery_read, which
    // compares the probe with it; the same target then fills the match.
    target.endpoint = wsd_device_endpoint();
    for (const auto &scope : wsd_device_scopes())
        target.scopes.push_back(scope.uri);
    target.xaddrs = wsd_request_url(soap, WSD_DEVICE_PATH);
    target.metadata_version = wsd_device_metadata_version();
    wsd_discovery_request probe = wsd_discovery_read(text, length, target);
    // A probe that does not match is no error: __any is not set and the call still returns
    // SOAP_OK.
    if (probe.kind == wsd_discovery_request::PROBE && probe.matches)
        response->__any = soap_strdup(soap, wsd_discovery_probe_match(target).c_str());
    return SOAP_OK;
}

int __tds__GetWsdlUrl(struct soap *soap, struct _tds__GetWsdlUrl *, struct _tds__GetWsdlUrlResponse *response)
{
    if (refused(soap, "tds:GetWsdlUrl"))
        return SOAP_FAULT;
    response->WsdlUrl = soap_strdup(soap, wsd_device_config().wsdl_url.c_str());
    return SOAP_OK;
}

int __tds__GetHostname(struct soap *soap, struct _tds__GetHostname *, struct _tds__GetHostnameResponse *response)
{
    if (refused(soap, "tds:GetHostname"))
        return SOAP_FAULT;
    auto *info = alloc<tt__HostnameInformation>(soap);
    if (!info)
        return soap->error = SOAP_EOM;
    soap_default_tt__HostnameInformation(soap, info);
    // The buffer starts zeroed and gethostname is told of one byte less, so the last byte stays
    // zero even if a long name is cut without a terminator. When the call fails or gives an empty
    // name, Name keeps its default.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        info->Name = soap_strdup(soap, name);
    info->FromDHCP = false;
    response->HostnameInformation = info;
    return SOAP_OK;
}

namespace {

// Collects what the system reports about one interface in several separate entries.
struct interface_facts {
    unsigned flags = 0;
    std::string hw_address;
    std::vector<std::pair<std::string, int>> ipv4; // address, prefix length
};

int prefix_length(const struct sockaddr *mask)
{
    if (!mask || mask->sa_family != AF_INET)
        return 32;
    // The mask is stored in network byte order; without ntohl the top bit would not be the first
    // bit of the mask on a little-endian machine.
    uint32_t m = ntohl(reinterpret_cast<const struct sockaddr_in *>(mask)->sin_addr.s_addr);
    int n = 0;
    // The shift brings in zeros from the right, so the loop ends after at most 32 rounds.
    while (m & 0x80000000u) {
        n++;
        m <<= 1;
    }
    return n;
}

} // namespace

int __tds__GetNetworkInterfaces(struct soap *soap, struct _tds__GetNetworkInterfaces *,
                                struct _tds__GetNetworkInterfacesResponse *response)
{
    if (refused(soap, "tds:GetNetworkInterfaces"))
        return SOAP_FAULT;
    struct ifaddrs *addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return device_fault(soap, false, "ter:Action", nullptr, "The network interfaces cannot be read");
    // getifaddrs gives an entry per address, not per interface, so entries are merged by name: one
    // link address and two IPv4 addresses of the same interface become one element. The map also
    // keeps the reply sorted by name.
    std::map<std::string, interface_facts> found;
    for (struct ifaddrs *a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        // The interface is recorded before its address is looked at, so one without an address is
        // still reported.
        interface_facts &f = found[a->ifa_name];
        f.flags = a->ifa_flags;
        if (!a->ifa_addr)
            continue;
        // The link-layer entry carries the hardware address, the AF_INET entries the IPv4 ones.
        // Other families, IPv6 among them, are ignored, in line with the IPVersion6 capability
        // being false.
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<const struct sockaddr_ll *>(a->ifa_addr);
            std::string hw;
            // sll_addr holds eight bytes, so longer hardware addresses are cut there. Each byte
            // after the first brings its own colon; ":ff" and the terminator just fill the
            // four-byte buffer.
            for (int i = 0; i < ll->sll_halen && i < 8; i++) {
                char byte[4];
                snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", ll->sll_addr[i]);
                hw += byte;
            }
            f.hw_address = hw;
        } else if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
            f.ipv4.emplace_back(text, prefix_length(a->ifa_netmask));
        }
    }
    // From here on only found is used; its names and addresses are copies, so the system's list
    // can go before the allocations that may return early.
    freeifaddrs(addrs);
    int n = static_cast<int>(found.size());
    // One spare entry avoids a zero-byte allocation when no interface was found.
    auto *list = static_cast<tt__NetworkInterface *>(soap_malloc(soap, (n + 1) * sizeof(tt__NetworkInterface)));
    if (!list)
        return soap->error = SOAP_EOM;
    int i = 0;
    for (const auto &[name, f] : found) {
        tt__NetworkInterface &ni = list[i++];
        soap_default_tt__NetworkInterface(soap, &ni);
        // The interface name serves as token and as displayed name, so a token stays the same
        // between calls as long as the system keeps the name.
        ni.token = soap_strdup(soap, name.c_str());
        ni.Enabled = (f.flags & IFF_UP) != 0;
        auto *info = alloc<tt__NetworkInterfaceInfo>(soap);
        if (!info)
            return soap->error = SOAP_EOM;
        soap_default_tt__NetworkInterfaceInfo(soap, info);
        info->Name = soap_strdup(soap, name.c_str());
        // An interface without a link-layer address gets zeros, so that the field is always
        // present.
        info->HwAddress = soap_strdup(soap, f.hw_address.empty() ? "00:00:00:00:00:00" : f.hw_address.c_str());
        ni.Info = info;
        // Without an IPv4 address the whole IPv4 part is left out; this also keeps the address
        // array below from having zero entries.
        if (!f.ipv4.empty()) {
            auto *v4 = alloc<tt__IPv4NetworkInterface>(soap);
            auto *config = alloc<tt__IPv4Configuration>(soap);
            auto *manual = static_cast<tt__PrefixedIPv4Address *>(
                soap_malloc(soap, f.ipv4.size() * sizeof(tt__PrefixedIPv4Address)));
            if (!v4 || !config || !manual)
                return soap->error = SOAP_EOM;
            for (size_t k = 0; k < f.ipv4.size(); k++) {
                manual[k].Address = soap_strdup(soap, f.ipv4[k].first.c_str());
                manual[k].PrefixLength = f.ipv4[k].second;
            }
            config->__sizeManual = static_cast<int>(f.ipv4.size());
            config->Manual = manual;
            // Addresses are listed as manual and DHCP as off, whatever way the system obtained
            // them.
            config->DHCP = false;
            v4->Enabled = true;
            v4->Config = config;
            ni.IPv4 = v4;
        }
    }
    response->__sizeNetworkInterfaces = n;
    response->NetworkInterfaces = list;
    return SOAP_OK;
}

int __tds__GetSystemDateAndTime(struct soap *soap, struct _tds__GetSystemDateAndTime *request,
                                struct _tds__GetSystemDateAndTimeResponse *response)
{
    (void)request;
    if (refused(soap, "tds:GetSystemDateAndTime"))
        return SOAP_FAULT;
    // The clock is read once and converted twice, so the UTC and local times in the reply are the
    // same moment.
    time_t now = time(nullptr);
    struct tm utc, local;
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    auto *sdt = alloc<tt__SystemDateTime>(soap);
    auto *tz = alloc<tt__TimeZone>(soap);
    if (!sdt || !tz)
        return soap->error = SOAP_EOM;
    soap_default_tt__SystemDateTime(soap, sdt);
    sdt->DateTimeType = tt__SetDateTimeType__Manual;
    // tm_isdst is negative when the system does not know, which counts as no summer time. posix_tz
    // uses the same test, so the flag and the zone's offset fit together.
    sdt->DaylightSavings = local.tm_isdst > 0;
    tz->TZ = soap_strdup(soap, posix_tz(local).c_str());
    sdt->TimeZone = tz;
    sdt->UTCDateTime = date_time(soap, utc);
    sdt->LocalDateTime = date_time(soap, local);
    response->SystemDateAndTime = sdt;
    return SOAP_OK;
}

int wsd_device_serve(struct soap *soap, bool *in_operation)
{
    // gSOAP picks the handler by the body element. When no handler matches, the fault is set here
    // and *in_operation keeps the value the caller gave it.
    soap->error = soap_serve_request(soap);
    if (soap->error == SOAP_NO_METHOD)
        return wsd_fault_action_not_supported(soap);
    // Looked up only after the request was served, so the flag reflects the state after the
    // handler ran; without a request state it is false.
    wsd_request_state *state = wsd_request(soap);
    *in_operation = state && state->authenticated;
    return soap->error;
}
