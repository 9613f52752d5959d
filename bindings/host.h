// gSOAP interface header of the host daemon: the SOAP header (WS-Security
// UsernameToken) and the SOAP fault, shared by every service in the process.
// The device-service subset the host serves lives here too (end of file).


//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified

//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap wsu schema attributeForm: qualified

//gsoap ter schema namespace: http://www.onvif.org/ver10/error

#import "dom.h"

/// wsse:Password with its Type attribute (PasswordText or PasswordDigest).
struct _wsse__Password
{   char *__item;
    @char *Type;
};

/// wsse:Nonce, Base64 text with its EncodingType.
struct _wsse__Nonce
{   char *__item;
    @char *EncodingType;
};

/// wsse:UsernameToken
struct _wsse__UsernameToken
{   char *Username;
    struct _wsse__Password *Password;
    struct _wsse__Nonce *Nonce;
    char *wsu__Created;
    @char *wsu__Id;
};

/// wsse:Security
struct _wsse__Security
{   struct _wsse__UsernameToken *UsernameToken;
};

//gsoap wsa5 schema namespace: http://www.w3.org/2005/08/addressing
//gsoap wsa5 schema elementForm: qualified
//gsoap wsa5 schema attributeForm: unqualified

/// wsa5:EndpointReference (ReplyTo, From, FaultTo): only the address is read;
/// answers always go back on the connection the request came on.
struct wsa5__EndpointReferenceType
{   char *Address;
};

/// wsa5:RelatesTo
struct wsa5__RelatesToType
{   char *__item;
    @char *RelationshipType;
};

/// SOAP 1.2 NotUnderstood block of a MustUnderstand fault.
struct SOAP_ENV__NotUnderstood
{   @_QName qname;
};

/// SOAP 1.2 SupportedEnvelope entry of the Upgrade block.
struct SOAP_ENV__SupportedEnvelope
{   @_QName qname;
};

/// SOAP 1.2 Upgrade block of a VersionMismatch fault.
struct SOAP_ENV__Upgrade
{   struct SOAP_ENV__SupportedEnvelope *SOAP_ENV__SupportedEnvelope;
};

/// The header blocks the host understands (WS-Security, WS-Addressing) and
/// those it writes into answers (WS-Addressing replies, fault blocks).
struct SOAP_ENV__Header
{   mustUnderstand struct _wsse__Security *wsse__Security;
    char *wsa5__MessageID;
    struct wsa5__RelatesToType *wsa5__RelatesTo;
    struct wsa5__EndpointReferenceType *wsa5__From;
    struct wsa5__EndpointReferenceType *wsa5__ReplyTo;
    struct wsa5__EndpointReferenceType *wsa5__FaultTo;
    char *wsa5__To;
    char *wsa5__Action;
    struct SOAP_ENV__NotUnderstood *SOAP_ENV__NotUnderstood;
    struct SOAP_ENV__Upgrade *SOAP_ENV__Upgrade;
};

// ---------------------------------------------------------------------------
// Device service subset: service discovery (GetServices, GetCapabilities,
// GetServiceCapabilities), the device clock (GetSystemDateAndTime), and the
// operations of a client's first contact: device information, scopes,
// hostname, discovery mode, WSDL address and network interfaces. Only the
// elements the host answers with are declared.

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap tds schema attributeForm: unqualified

//gsoap tds service name: DeviceBinding
//gsoap tds service type: Device
//gsoap tds service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds service transport: http://schemas.xmlsoap.org/soap/http

typedef char *xsd__anyURI;
typedef char *xsd__token;

/// tt:OnvifVersion
struct tt__OnvifVersion
{   int Major 1;
    int Minor 1;
};

struct tds__DeviceServiceCapabilities;

/// The capabilities element of one service: the device service's own
/// record, or another service's element as literal XML.
struct _tds__Service_Capabilities
{   struct tds__DeviceServiceCapabilities *Capabilities 0;
    _XML __any;
};

/// tds:Service: one service of the device.
struct tds__Service
{   xsd__anyURI Namespace 1;
    xsd__anyURI XAddr 1;
    struct _tds__Service_Capabilities *Capabilities 0;
    struct tt__OnvifVersion *Version 1;
};

struct _tds__GetServices
{   bool IncludeCapability 1;
};
struct _tds__GetServicesResponse
{   int __sizeService 1;
    struct tds__Service *Service 1;
};

/// tt:CapabilityCategory
enum tt__CapabilityCategory
{   tt__CapabilityCategory__All,
    tt__CapabilityCategory__Analytics,
    tt__CapabilityCategory__Device,
    tt__CapabilityCategory__Events,
    tt__CapabilityCategory__Imaging,
    tt__CapabilityCategory__Media,
    tt__CapabilityCategory__PTZ
};

/// tt:AnalyticsCapabilities
struct tt__AnalyticsCapabilities
{   xsd__anyURI XAddr 1;
    bool RuleSupport 1;
    bool AnalyticsModuleSupport 1;
};

/// tt:NetworkCapabilities
struct tt__NetworkCapabilities
{   bool *IPFilter 0;
    bool *ZeroConfiguration 0;
    bool *IPVersion6 0;
    bool *DynDNS 0;
};

/// tt:SystemCapabilities
struct tt__SystemCapabilities
{   bool DiscoveryResolve 1;
    bool DiscoveryBye 1;
    bool RemoteDiscovery 1;
    bool SystemBackup 1;
    bool SystemLogging 1;
    bool FirmwareUpgrade 1;
    int __sizeSupportedVersions 1;
    struct tt__OnvifVersion *SupportedVersions 1;
};

/// tt:SecurityCapabilities ("TLS1.1", "X.509Token": the dot is _x002e)
struct tt__SecurityCapabilities
{   bool TLS1_x002e1 1;
    bool TLS1_x002e2 1;
    bool OnboardKeyGeneration 1;
    bool AccessPolicyConfig 1;
    bool X_x002e509Token 1;
    bool SAMLToken 1;
    bool KerberosToken 1;
    bool RELToken 1;
};

/// tt:DeviceCapabilities
struct tt__DeviceCapabilities
{   xsd__anyURI XAddr 1;
    struct tt__NetworkCapabilities *Network 0;
    struct tt__SystemCapabilities *System 0;
    struct tt__SecurityCapabilities *Security 0;
};

/// tt:RealTimeStreamingCapabilities
struct tt__RealTimeStreamingCapabilities
{   bool *RTPMulticast 0;
    bool *RTP_USCORETCP 0;
    bool *RTP_USCORERTSP_USCORETCP 0;
};

/// tt:MediaCapabilities
struct tt__MediaCapabilities
{   xsd__anyURI XAddr 1;
    struct tt__RealTimeStreamingCapabilities *StreamingCapabilities 1;
};

/// tt:EventCapabilities
struct tt__EventCapabilities
{   xsd__anyURI XAddr 1;
    bool WSSubscriptionPolicySupport 1;
    bool WSPullPointSupport 1;
    bool WSPausableSubscriptionManagerInterfaceSupport 1;
};

/// tt:Capabilities (the sections this device has, in schema order)
struct tt__Capabilities
{   struct tt__AnalyticsCapabilities *Analytics 0;
    struct tt__DeviceCapabilities *Device 0;
    struct tt__EventCapabilities *Events 0;
    struct tt__MediaCapabilities *Media 0;
};

struct _tds__GetCapabilities
{   int __sizeCategory 0;
    enum tt__CapabilityCategory *Category 0;
};
struct _tds__GetCapabilitiesResponse
{   struct tt__Capabilities *Capabilities 1;
};

/// tt:SetDateTimeType
enum tt__SetDateTimeType
{   tt__SetDateTimeType__Manual,
    tt__SetDateTimeType__NTP
};

struct tt__Time
{   int Hour 1;
    int Minute 1;
    int Second 1;
};

struct tt__Date
{   int Year 1;
    int Month 1;
    int Day 1;
};

struct tt__DateTime
{   struct tt__Time *Time 1;
    struct tt__Date *Date 1;
};

/// tt:TimeZone, POSIX TZ text
struct tt__TimeZone
{   xsd__token TZ 1;
};

/// tt:SystemDateTime
struct tt__SystemDateTime
{   enum tt__SetDateTimeType DateTimeType 1;
    bool DaylightSavings 1;
    struct tt__TimeZone *TimeZone 0;
    struct tt__DateTime *UTCDateTime 0;
    struct tt__DateTime *LocalDateTime 0;
};

struct _tds__GetSystemDateAndTime { };
struct _tds__GetSystemDateAndTimeResponse
{   struct tt__SystemDateTime *SystemDateAndTime 1;
};

/// tds:NetworkCapabilities
struct tds__NetworkCapabilities
{   @bool *IPFilter 0;
    @bool *ZeroConfiguration 0;
    @bool *IPVersion6 0;
    @bool *DynDNS 0;
    @bool *Dot11Configuration 0;
    @bool *HostnameFromDHCP 0;
    @int *NTP 0;
};

/// tds:SecurityCapabilities
struct tds__SecurityCapabilities
{   @bool *TLS1_x002e0 0;
    @bool *TLS1_x002e1 0;
    @bool *TLS1_x002e2 0;
    @bool *OnboardKeyGeneration 0;
    @bool *AccessPolicyConfig 0;
    @bool *DefaultAccessPolicy 0;
    @bool *Dot1X 0;
    @bool *RemoteUserHandling 0;
    @bool *X_x002e509Token 0;
    @bool *SAMLToken 0;
    @bool *KerberosToken 0;
    @bool *UsernameToken 0;
    @bool *HttpDigest 0;
    @bool *RELToken 0;
};

/// tds:SystemCapabilities
struct tds__SystemCapabilities
{   @bool *DiscoveryResolve 0;
    @bool *DiscoveryBye 0;
    @bool *RemoteDiscovery 0;
    @bool *SystemBackup 0;
    @bool *SystemLogging 0;
    @bool *FirmwareUpgrade 0;
    @bool *HttpFirmwareUpgrade 0;
    @bool *HttpSystemBackup 0;
    @bool *HttpSystemLogging 0;
    @bool *HttpSupportInformation 0;
    @bool *DiscoveryNotSupported 0;
    @bool *NetworkConfigNotSupported 0;
    @bool *UserConfigNotSupported 0;
};

/// tds:DeviceServiceCapabilities
struct tds__DeviceServiceCapabilities
{   struct tds__NetworkCapabilities *Network 1;
    struct tds__SecurityCapabilities *Security 1;
    struct tds__SystemCapabilities *System 1;
};

struct _tds__GetServiceCapabilities { };
struct _tds__GetServiceCapabilitiesResponse
{   struct tds__DeviceServiceCapabilities *Capabilities 1;
};

struct _tds__GetDeviceInformation { };
struct _tds__GetDeviceInformationResponse
{   char *Manufacturer 1;
    char *Model 1;
    char *FirmwareVersion 1;
    char *SerialNumber 1;
    char *HardwareId 1;
};

/// tt:ScopeDefinition
enum tt__ScopeDefinition
{   tt__ScopeDefinition__Fixed,
    tt__ScopeDefinition__Configurable
};

/// tt:Scope
struct tt__Scope
{   enum tt__ScopeDefinition ScopeDef 1;
    xsd__anyURI ScopeItem 1;
};

struct _tds__GetScopes { };
struct _tds__GetScopesResponse
{   int __sizeScopes 1;
    struct tt__Scope *Scopes 1;
};

struct _tds__SetScopes
{   int __sizeScopes 1;
    xsd__anyURI *Scopes 1;
};
struct _tds__SetScopesResponse { };

struct _tds__AddScopes
{   int __sizeScopeItem 1;
    xsd__anyURI *ScopeItem 1;
};
struct _tds__AddScopesResponse { };

struct _tds__RemoveScopes
{   int __sizeScopeItem 1;
    xsd__anyURI *ScopeItem 1;
};
struct _tds__RemoveScopesResponse
{   int __sizeScopeItem 0;
    xsd__anyURI *ScopeItem 0;
};

/// tt:DiscoveryMode
enum tt__DiscoveryMode
{   tt__DiscoveryMode__Discoverable,
    tt__DiscoveryMode__NonDiscoverable
};

struct _tds__GetDiscoveryMode { };
struct _tds__GetDiscoveryModeResponse
{   enum tt__DiscoveryMode DiscoveryMode 1;
};

struct _tds__SetDiscoveryMode
{   enum tt__DiscoveryMode DiscoveryMode 1;
};
struct _tds__SetDiscoveryModeResponse { };

struct _tds__GetWsdlUrl { };
struct _tds__GetWsdlUrlResponse
{   xsd__anyURI WsdlUrl 1;
};

struct _tds__GetEndpointReference { };
struct _tds__GetEndpointReferenceResponse
{   char *GUID 1;
};

/// tt:HostnameInformation
struct tt__HostnameInformation
{   bool FromDHCP 1;
    xsd__token Name 0;
};

struct _tds__GetHostname { };
struct _tds__GetHostnameResponse
{   struct tt__HostnameInformation *HostnameInformation 1;
};

/// tt:NetworkInterfaceInfo
struct tt__NetworkInterfaceInfo
{   char *Name 0;
    char *HwAddress 1;
    int *MTU 0;
};

/// tt:PrefixedIPv4Address
struct tt__PrefixedIPv4Address
{   char *Address 1;
    int PrefixLength 1;
};

/// tt:IPv4Configuration
struct tt__IPv4Configuration
{   int __sizeManual 0;
    struct tt__PrefixedIPv4Address *Manual 0;
    bool DHCP 1;
};

/// tt:IPv4NetworkInterface
struct tt__IPv4NetworkInterface
{   bool Enabled 1;
    struct tt__IPv4Configuration *Config 1;
};

/// tt:NetworkInterface
struct tt__NetworkInterface
{   bool Enabled 1;
    struct tt__NetworkInterfaceInfo *Info 0;
    struct tt__IPv4NetworkInterface *IPv4 0;
    @char *token 1;
};

struct _tds__GetNetworkInterfaces { };
struct _tds__GetNetworkInterfacesResponse
{   int __sizeNetworkInterfaces 1;
    struct tt__NetworkInterface *NetworkInterfaces 1;
};

//gsoap tds service method-protocol: GetServices SOAP
//gsoap tds service method-style: GetServices document
//gsoap tds service method-encoding: GetServices literal
//gsoap tds service method-action: GetServices http://www.onvif.org/ver10/device/wsdl/GetServices
int __tds__GetServices(struct _tds__GetServices *tds__GetServices, struct _tds__GetServicesResponse *tds__GetServicesResponse);

//gsoap tds service method-protocol: GetCapabilities SOAP
//gsoap tds service method-style: GetCapabilities document
//gsoap tds service method-encoding: GetCapabilities literal
//gsoap tds service method-action: GetCapabilities http://www.onvif.org/ver10/device/wsdl/GetCapabilities
int __tds__GetCapabilities(struct _tds__GetCapabilities *tds__GetCapabilities, struct _tds__GetCapabilitiesResponse *tds__GetCapabilitiesResponse);

//gsoap tds service method-protocol: GetSystemDateAndTime SOAP
//gsoap tds service method-style: GetSystemDateAndTime document
//gsoap tds service method-encoding: GetSystemDateAndTime literal
//gsoap tds service method-action: GetSystemDateAndTime http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime
int __tds__GetSystemDateAndTime(struct _tds__GetSystemDateAndTime *tds__GetSystemDateAndTime, struct _tds__GetSystemDateAndTimeResponse *tds__GetSystemDateAndTimeResponse);

//gsoap tds service method-protocol: GetServiceCapabilities SOAP
//gsoap tds service method-style: GetServiceCapabilities document
//gsoap tds service method-encoding: GetServiceCapabilities literal
//gsoap tds service method-action: GetServiceCapabilities http://www.onvif.org/ver10/device/wsdl/GetServiceCapabilities
int __tds__GetServiceCapabilities(struct _tds__GetServiceCapabilities *tds__GetServiceCapabilities, struct _tds__GetServiceCapabilitiesResponse *tds__GetServiceCapabilitiesResponse);

//gsoap tds service method-protocol: GetDeviceInformation SOAP
//gsoap tds service method-style: GetDeviceInformation document
//gsoap tds service method-encoding: GetDeviceInformation literal
//gsoap tds service method-action: GetDeviceInformation http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation
int __tds__GetDeviceInformation(struct _tds__GetDeviceInformation *tds__GetDeviceInformation, struct _tds__GetDeviceInformationResponse *tds__GetDeviceInformationResponse);

//gsoap tds service method-protocol: GetScopes SOAP
//gsoap tds service method-style: GetScopes document
//gsoap tds service method-encoding: GetScopes literal
//gsoap tds service method-action: GetScopes http://www.onvif.org/ver10/device/wsdl/GetScopes
int __tds__GetScopes(struct _tds__GetScopes *tds__GetScopes, struct _tds__GetScopesResponse *tds__GetScopesResponse);

//gsoap tds service method-protocol: SetScopes SOAP
//gsoap tds service method-style: SetScopes document
//gsoap tds service method-encoding: SetScopes literal
//gsoap tds service method-action: SetScopes http://www.onvif.org/ver10/device/wsdl/SetScopes
int __tds__SetScopes(struct _tds__SetScopes *tds__SetScopes, struct _tds__SetScopesResponse *tds__SetScopesResponse);

//gsoap tds service method-protocol: AddScopes SOAP
//gsoap tds service method-style: AddScopes document
//gsoap tds service method-encoding: AddScopes literal
//gsoap tds service method-action: AddScopes http://www.onvif.org/ver10/device/wsdl/AddScopes
int __tds__AddScopes(struct _tds__AddScopes *tds__AddScopes, struct _tds__AddScopesResponse *tds__AddScopesResponse);

//gsoap tds service method-protocol: RemoveScopes SOAP
//gsoap tds service method-style: RemoveScopes document
//gsoap tds service method-encoding: RemoveScopes literal
//gsoap tds service method-action: RemoveScopes http://www.onvif.org/ver10/device/wsdl/RemoveScopes
int __tds__RemoveScopes(struct _tds__RemoveScopes *tds__RemoveScopes, struct _tds__RemoveScopesResponse *tds__RemoveScopesResponse);

//gsoap tds service method-protocol: GetDiscoveryMode SOAP
//gsoap tds service method-style: GetDiscoveryMode document
//gsoap tds service method-encoding: GetDiscoveryMode literal
//gsoap tds service method-action: GetDiscoveryMode http://www.onvif.org/ver10/device/wsdl/GetDiscoveryMode
int __tds__GetDiscoveryMode(struct _tds__GetDiscoveryMode *tds__GetDiscoveryMode, struct _tds__GetDiscoveryModeResponse *tds__GetDiscoveryModeResponse);

//gsoap tds service method-protocol: SetDiscoveryMode SOAP
//gsoap tds service method-style: SetDiscoveryMode document
//gsoap tds service method-encoding: SetDiscoveryMode literal
//gsoap tds service method-action: SetDiscoveryMode http://www.onvif.org/ver10/device/wsdl/SetDiscoveryMode
int __tds__SetDiscoveryMode(struct _tds__SetDiscoveryMode *tds__SetDiscoveryMode, struct _tds__SetDiscoveryModeResponse *tds__SetDiscoveryModeResponse);

//gsoap tds service method-protocol: GetWsdlUrl SOAP
//gsoap tds service method-style: GetWsdlUrl document
//gsoap tds service method-encoding: GetWsdlUrl literal
//gsoap tds service method-action: GetWsdlUrl http://www.onvif.org/ver10/device/wsdl/GetWsdlUrl
int __tds__GetWsdlUrl(struct _tds__GetWsdlUrl *tds__GetWsdlUrl, struct _tds__GetWsdlUrlResponse *tds__GetWsdlUrlResponse);

//gsoap tds service method-protocol: GetEndpointReference SOAP
//gsoap tds service method-style: GetEndpointReference document
//gsoap tds service method-encoding: GetEndpointReference literal
//gsoap tds service method-action: GetEndpointReference http://www.onvif.org/ver10/device/wsdl/GetEndpointReference
int __tds__GetEndpointReference(struct _tds__GetEndpointReference *tds__GetEndpointReference, struct _tds__GetEndpointReferenceResponse *tds__GetEndpointReferenceResponse);

//gsoap tds service method-protocol: GetHostname SOAP
//gsoap tds service method-style: GetHostname document
//gsoap tds service method-encoding: GetHostname literal
//gsoap tds service method-action: GetHostname http://www.onvif.org/ver10/device/wsdl/GetHostname
int __tds__GetHostname(struct _tds__GetHostname *tds__GetHostname, struct _tds__GetHostnameResponse *tds__GetHostnameResponse);

//gsoap tds service method-protocol: GetNetworkInterfaces SOAP
//gsoap tds service method-style: GetNetworkInterfaces document
//gsoap tds service method-encoding: GetNetworkInterfaces literal
//gsoap tds service method-action: GetNetworkInterfaces http://www.onvif.org/ver10/device/wsdl/GetNetworkInterfaces
int __tds__GetNetworkInterfaces(struct _tds__GetNetworkInterfaces *tds__GetNetworkInterfaces, struct _tds__GetNetworkInterfacesResponse *tds__GetNetworkInterfacesResponse);

// ---------------------------------------------------------------------------
// A WS-Discovery Probe sent to the device service over HTTP (a directed
// probe, for clients that cannot reach the device by multicast). The probe
// is matched on the request's text, as a datagram's would be (its Types are
// QNames of the request's own namespace declarations); the matches are
// literal XML that declares its own namespaces.

//gsoap d schema namespace: http://schemas.xmlsoap.org/ws/2005/04/discovery
//gsoap d schema elementForm: qualified
//gsoap d schema attributeForm: unqualified

//gsoap d service name: DiscoveryBinding
//gsoap d service type: Discovery
//gsoap d service namespace: http://schemas.xmlsoap.org/ws/2005/04/discovery
//gsoap d service transport: http://schemas.xmlsoap.org/soap/http

struct _d__Probe { };
struct _d__ProbeMatches
{   _XML __any;
};

//gsoap d service method-protocol: Probe SOAP
//gsoap d service method-style: Probe document
//gsoap d service method-encoding: Probe literal
//gsoap d service method-action: Probe http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe
int __d__Probe(struct _d__Probe *d__Probe, struct _d__ProbeMatches *d__ProbeMatches);
