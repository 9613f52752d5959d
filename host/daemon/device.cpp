// The device-service subset: answered by the host from what services
// registered (service discovery) and from the system clock.
#include "device.h"

#include "wsd_host.h"
#include "wsdH.h"
#include "wsdStub.h"

#include <glib.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

const char analytics_namespace[] = "http://www.onvif.org/ver20/analytics/wsdl";
// Version reported for the device service itself.
const int device_major = 2;
const int device_minor = 60;

// True when text is a plain host[:port] (name, IPv4 or bracketed IPv6).
bool plain_host(const char *text)
{
    if (!text || !*text || strlen(text) > 255)
        return false;
    for (const char *p = text; *p; p++)
        if (!g_ascii_isalnum(*p) && !strchr(".-:[]_", *p))
            return false;
    return true;
}

// "http://host[:port]" the request came in on: the Host header when it is a
// plain host, else the local address of the connection.
std::string base_address(struct soap *soap)
{
    const wsd_request_state *state = wsd_request(soap);
    if (state && plain_host(state->host.c_str()))
        return "http://" + state->host;
    if (state && !state->local_address.empty())
        return "http://" + state->local_address;
    return "http://127.0.0.1:80";
}

char *xaddr(struct soap *soap, const std::string &path)
{
    return soap_strdup(soap, (base_address(soap) + "/" + path).c_str());
}

// The path clients use for a service: its "onvif/..." path when it has one.
const std::string &service_path(const wsd_service &s)
{
    if (g_str_has_prefix(s.path2.c_str(), "onvif/") || s.path1.empty())
        return s.path2;
    if (g_str_has_prefix(s.path1.c_str(), "onvif/") || s.path2.empty())
        return s.path1;
    return s.path2;
}

const wsd_service *analytics_service()
{
    for (const auto &s : wsd_services())
        if (s.ns == analytics_namespace)
            return &s;
    return nullptr;
}

template <typename T> T *alloc(struct soap *soap)
{
    return static_cast<T *>(soap_malloc(soap, sizeof(T)));
}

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
    std::string name;
    for (const char *p = local.tm_zone ? local.tm_zone : ""; *p; p++)
        if (g_ascii_isalpha(*p))
            name += *p;
    if (name.size() < 3)
        name = "LOC";
    long west = -local.tm_gmtoff;
    if (local.tm_isdst > 0)
        west += 3600;
    char offset[32];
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
    std::string key = std::string(" ") + attribute + "=";
    size_t end = xml.find('>');
    for (size_t at = xml.find(key); at != std::string::npos && at < end; at = xml.find(key, at + 1)) {
        size_t v = at + key.size();
        if (v >= xml.size() || (xml[v] != '"' && xml[v] != '\''))
            continue;
        size_t close = xml.find(xml[v], v + 1);
        if (close == std::string::npos)
            return false;
        std::string value = xml.substr(v + 1, close - v - 1);
        return value == "true" || value == "1";
    }
    return false;
}

int __tds__GetServices(struct soap *soap, struct _tds__GetServices *request,
                       struct _tds__GetServicesResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetServices"))
        return soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
    const auto &services = wsd_services();
    int n = static_cast<int>(services.size()) + 1;
    auto *list = static_cast<tds__Service *>(soap_malloc(soap, n * sizeof(tds__Service)));
    if (!list)
        return soap->error = SOAP_EOM;
    for (int i = 0; i < n; i++)
        soap_default_tds__Service(soap, &list[i]);
    list[0].Namespace = soap_strdup(soap, WSD_DEVICE_NAMESPACE);
    list[0].XAddr = xaddr(soap, WSD_DEVICE_PATH);
    list[0].Version = version(soap, device_major, device_minor);
    for (int i = 1; i < n; i++) {
        const wsd_service &s = services[i - 1];
        list[i].Namespace = soap_strdup(soap, s.ns.c_str());
        list[i].XAddr = xaddr(soap, service_path(s));
        list[i].Version = version(soap, s.major, s.minor);
        if (request->IncludeCapability) {
            std::string caps = wsd_service_capabilities_xml(s);
            if (!caps.empty()) {
                auto *c = alloc<_tds__Service_Capabilities>(soap);
                if (c) {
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

int __tds__GetCapabilities(struct soap *soap, struct _tds__GetCapabilities *request,
                           struct _tds__GetCapabilitiesResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetCapabilities"))
        return soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
    bool want_analytics = request->__sizeCategory <= 0;
    bool want_device = want_analytics;
    bool want_events = want_analytics;
    for (int i = 0; i < request->__sizeCategory; i++) {
        switch (request->Category[i]) {
        case tt__CapabilityCategory__All:
            want_analytics = want_device = want_events = true;
            break;
        case tt__CapabilityCategory__Events:
            want_events = true;
            break;
        case tt__CapabilityCategory__Analytics:
            want_analytics = true;
            break;
        case tt__CapabilityCategory__Device:
            want_device = true;
            break;
        default:
            break;
        }
    }
    const wsd_service *analytics = want_analytics ? analytics_service() : nullptr;
    const wsd_service *events =
        want_events ? wsd_service_for_namespace("http://www.onvif.org/ver10/events/wsdl") : nullptr;
    if (!want_device && !analytics && !events) {
        // None of the requested categories is served here.
        soap_receiver_fault_subcode(soap, "ter:ActionNotSupported", "The requested service is not supported",
                                    NULL);
        if (soap->fault && soap->fault->SOAP_ENV__Code && soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode) {
            auto *sub = alloc<SOAP_ENV__Code>(soap);
            if (sub) {
                soap_default_SOAP_ENV__Code(soap, sub);
                sub->SOAP_ENV__Value = soap_strdup(soap, "ter:NoSuchService");
                soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = sub;
            }
        }
        if (wsd_request_state *state = wsd_request(soap))
            state->fault_set = true;
        return soap->error = SOAP_FAULT;
    }
    auto *caps = alloc<tt__Capabilities>(soap);
    if (!caps)
        return soap->error = SOAP_EOM;
    soap_default_tt__Capabilities(soap, caps);
    if (analytics) {
        std::string xml = wsd_service_capabilities_xml(*analytics);
        auto *a = alloc<tt__AnalyticsCapabilities>(soap);
        if (!a)
            return soap->error = SOAP_EOM;
        soap_default_tt__AnalyticsCapabilities(soap, a);
        a->XAddr = xaddr(soap, service_path(*analytics));
        a->RuleSupport = wsd_capability_attribute(xml, "RuleSupport");
        a->AnalyticsModuleSupport = wsd_capability_attribute(xml, "AnalyticsModuleSupport");
        caps->Analytics = a;
    }
    if (events) {
        // A registered event service serves pull points.
        std::string xml = wsd_service_capabilities_xml(*events);
        auto *e = alloc<tt__EventCapabilities>(soap);
        if (!e)
            return soap->error = SOAP_EOM;
        e->XAddr = xaddr(soap, service_path(*events));
        e->WSSubscriptionPolicySupport = wsd_capability_attribute(xml, "WSSubscriptionPolicySupport");
        e->WSPullPointSupport = true;
        e->WSPausableSubscriptionManagerInterfaceSupport =
            wsd_capability_attribute(xml, "WSPausableSubscriptionManagerInterfaceSupport");
        caps->Events = e;
    }
    if (want_device) {
        auto *d = alloc<tt__DeviceCapabilities>(soap);
        if (!d)
            return soap->error = SOAP_EOM;
        d->XAddr = xaddr(soap, WSD_DEVICE_PATH);
        caps->Device = d;
    }
    response->Capabilities = caps;
    return SOAP_OK;
}

int __tds__GetSystemDateAndTime(struct soap *soap, struct _tds__GetSystemDateAndTime *request,
                                struct _tds__GetSystemDateAndTimeResponse *response)
{
    (void)request;
    if (!wssecurity_uh_allowed_access(soap, "tds:GetSystemDateAndTime"))
        return soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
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
    soap->error = soap_serve_request(soap);
    if (soap->error == SOAP_NO_METHOD)
        return wsd_fault_action_not_supported(soap);
    wsd_request_state *state = wsd_request(soap);
    *in_operation = state && state->authenticated;
    return soap->error;
}
