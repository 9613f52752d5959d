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
// Device service subset: service discovery (GetServices, GetCapabilities)
// and the device clock (GetSystemDateAndTime). Only the elements the host
// answers with are declared.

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

/// The capabilities element of one service, as literal XML.
struct _tds__Service_Capabilities
{   _XML __any;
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

/// tt:DeviceCapabilities (address only)
struct tt__DeviceCapabilities
{   xsd__anyURI XAddr 1;
};

/// tt:EventCapabilities
struct tt__EventCapabilities
{   xsd__anyURI XAddr 1;
    bool WSSubscriptionPolicySupport 1;
    bool WSPullPointSupport 1;
    bool WSPausableSubscriptionManagerInterfaceSupport 1;
};

/// tt:Capabilities (the sections this device has)
struct tt__Capabilities
{   struct tt__AnalyticsCapabilities *Analytics 0;
    struct tt__DeviceCapabilities *Device 0;
    struct tt__EventCapabilities *Events 0;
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
