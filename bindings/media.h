// gSOAP interface header of the read-only media service subset: profiles,
// the video source and the video analytics configurations, written from the
// structure of the ONVIF media service description and schema. A rule of a
// video analytics configuration is a whole tt:Rule element as literal XML.

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap trt schema attributeForm: unqualified

//gsoap trt service name: MediaBinding
//gsoap trt service type: Media
//gsoap trt service namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt service transport: http://schemas.xmlsoap.org/soap/http

#import "media_configurations.h"

/// trt:ProfileCapabilities
struct trt__ProfileCapabilities
{   @int *MaximumNumberOfProfiles 0;
};

/// trt:StreamingCapabilities
struct trt__StreamingCapabilities
{   @bool *RTPMulticast 0;
    @bool *RTP_USCORETCP 0;
    @bool *RTP_USCORERTSP_USCORETCP 0;
    @bool *NonAggregateControl 0;
    @bool *NoRTSPStreaming 0;
};

/// trt:Capabilities
struct trt__Capabilities
{   struct trt__ProfileCapabilities *ProfileCapabilities 1;
    struct trt__StreamingCapabilities *StreamingCapabilities 1;
    @bool *SnapshotUri 0;
    @bool *Rotation 0;
    @bool *VideoSourceMode 0;
    @bool *OSD 0;
    @bool *TemporaryOSDText 0;
    @bool *EXICompression 0;
};

/// tt:VideoResolution
struct tt__VideoResolution
{   int Width 1;
    int Height 1;
};

/// tt:VideoEncoding
enum tt__VideoEncoding
{   tt__VideoEncoding__JPEG,
    tt__VideoEncoding__MPEG4,
    tt__VideoEncoding__H264
};

/// tt:VideoRateControl
struct tt__VideoRateControl
{   int FrameRateLimit 1;
    int EncodingInterval 1;
    int BitrateLimit 1;
};

/// tt:IPType
enum tt__IPType
{   tt__IPType__IPv4,
    tt__IPType__IPv6
};

/// tt:IPAddress
struct tt__IPAddress
{   enum tt__IPType Type 1;
    char *IPv4Address 0;
};

/// tt:MulticastConfiguration
struct tt__MulticastConfiguration
{   struct tt__IPAddress *Address 1;
    int Port 1;
    int TTL 1;
    bool AutoStart 1;
};

/// tt:VideoEncoderConfiguration: the JPEG still image encoder (no stream).
struct tt__VideoEncoderConfiguration
{   tt__Name Name 1;
    int UseCount 1;
    enum tt__VideoEncoding Encoding 1;
    struct tt__VideoResolution *Resolution 1;
    float Quality 1;
    struct tt__VideoRateControl *RateControl 0;
    struct tt__MulticastConfiguration *Multicast 1;
    xsd__duration SessionTimeout 1;
    @tt__ReferenceToken token 1;
};

/// tt:Profile
struct tt__Profile
{   tt__Name Name 1;
    struct tt__VideoSourceConfiguration *VideoSourceConfiguration 0;
    struct tt__VideoEncoderConfiguration *VideoEncoderConfiguration 0;
    struct tt__VideoAnalyticsConfiguration *VideoAnalyticsConfiguration 0;
    @tt__ReferenceToken token 1;
    @bool *fixed 0;
};

/// tt:VideoSource
struct tt__VideoSource
{   float Framerate 1;
    struct tt__VideoResolution *Resolution 1;
    @tt__ReferenceToken token 1;
};

/// tt:MediaUri
struct tt__MediaUri
{   xsd__anyURI Uri 1;
    bool InvalidAfterConnect 1;
    bool InvalidAfterReboot 1;
    xsd__duration Timeout 1;
};

struct _trt__GetServiceCapabilities { };
struct _trt__GetServiceCapabilitiesResponse
{   struct trt__Capabilities *Capabilities 1;
};

struct _trt__GetProfiles { };
struct _trt__GetProfilesResponse
{   int __sizeProfiles 0;
    struct tt__Profile *Profiles 0;
};

struct _trt__GetProfile
{   tt__ReferenceToken ProfileToken 1;
};
struct _trt__GetProfileResponse
{   struct tt__Profile *Profile 1;
};

struct _trt__GetVideoSources { };
struct _trt__GetVideoSourcesResponse
{   int __sizeVideoSources 0;
    struct tt__VideoSource *VideoSources 0;
};

struct _trt__GetVideoSourceConfigurations { };
struct _trt__GetVideoSourceConfigurationsResponse
{   int __sizeConfigurations 0;
    struct tt__VideoSourceConfiguration *Configurations 0;
};

struct _trt__GetVideoAnalyticsConfigurations { };
struct _trt__GetVideoAnalyticsConfigurationsResponse
{   int __sizeConfigurations 0;
    struct tt__VideoAnalyticsConfiguration *Configurations 0;
};

struct _trt__GetVideoAnalyticsConfiguration
{   tt__ReferenceToken ConfigurationToken 1;
};
struct _trt__GetVideoAnalyticsConfigurationResponse
{   struct tt__VideoAnalyticsConfiguration *Configuration 1;
};

struct _trt__GetCompatibleVideoAnalyticsConfigurations
{   tt__ReferenceToken ProfileToken 1;
};
struct _trt__GetCompatibleVideoAnalyticsConfigurationsResponse
{   int __sizeConfigurations 0;
    struct tt__VideoAnalyticsConfiguration *Configurations 0;
};

struct _trt__GetSnapshotUri
{   tt__ReferenceToken ProfileToken 1;
};
struct _trt__GetSnapshotUriResponse
{   struct tt__MediaUri *MediaUri 1;
};

/// The stream setup is not read: streaming is not offered.
struct _trt__GetStreamUri
{   _XML StreamSetup 0;
    tt__ReferenceToken ProfileToken 1;
};
struct _trt__GetStreamUriResponse
{   struct tt__MediaUri *MediaUri 1;
};

// Operations.
//gsoap trt service method-protocol: GetServiceCapabilities SOAP
//gsoap trt service method-style: GetServiceCapabilities document
//gsoap trt service method-encoding: GetServiceCapabilities literal
//gsoap trt service method-action: GetServiceCapabilities http://www.onvif.org/ver10/media/wsdl/GetServiceCapabilities
int __trt__GetServiceCapabilities(struct _trt__GetServiceCapabilities *trt__GetServiceCapabilities, struct _trt__GetServiceCapabilitiesResponse *trt__GetServiceCapabilitiesResponse);

//gsoap trt service method-protocol: GetProfiles SOAP
//gsoap trt service method-style: GetProfiles document
//gsoap trt service method-encoding: GetProfiles literal
//gsoap trt service method-action: GetProfiles http://www.onvif.org/ver10/media/wsdl/GetProfiles
int __trt__GetProfiles(struct _trt__GetProfiles *trt__GetProfiles, struct _trt__GetProfilesResponse *trt__GetProfilesResponse);

//gsoap trt service method-protocol: GetProfile SOAP
//gsoap trt service method-style: GetProfile document
//gsoap trt service method-encoding: GetProfile literal
//gsoap trt service method-action: GetProfile http://www.onvif.org/ver10/media/wsdl/GetProfile
int __trt__GetProfile(struct _trt__GetProfile *trt__GetProfile, struct _trt__GetProfileResponse *trt__GetProfileResponse);

//gsoap trt service method-protocol: GetVideoSources SOAP
//gsoap trt service method-style: GetVideoSources document
//gsoap trt service method-encoding: GetVideoSources literal
//gsoap trt service method-action: GetVideoSources http://www.onvif.org/ver10/media/wsdl/GetVideoSources
int __trt__GetVideoSources(struct _trt__GetVideoSources *trt__GetVideoSources, struct _trt__GetVideoSourcesResponse *trt__GetVideoSourcesResponse);

//gsoap trt service method-protocol: GetVideoSourceConfigurations SOAP
//gsoap trt service method-style: GetVideoSourceConfigurations document
//gsoap trt service method-encoding: GetVideoSourceConfigurations literal
//gsoap trt service method-action: GetVideoSourceConfigurations http://www.onvif.org/ver10/media/wsdl/GetVideoSourceConfigurations
int __trt__GetVideoSourceConfigurations(struct _trt__GetVideoSourceConfigurations *trt__GetVideoSourceConfigurations, struct _trt__GetVideoSourceConfigurationsResponse *trt__GetVideoSourceConfigurationsResponse);

//gsoap trt service method-protocol: GetVideoAnalyticsConfigurations SOAP
//gsoap trt service method-style: GetVideoAnalyticsConfigurations document
//gsoap trt service method-encoding: GetVideoAnalyticsConfigurations literal
//gsoap trt service method-action: GetVideoAnalyticsConfigurations http://www.onvif.org/ver10/media/wsdl/GetVideoAnalyticsConfigurations
int __trt__GetVideoAnalyticsConfigurations(struct _trt__GetVideoAnalyticsConfigurations *trt__GetVideoAnalyticsConfigurations, struct _trt__GetVideoAnalyticsConfigurationsResponse *trt__GetVideoAnalyticsConfigurationsResponse);

//gsoap trt service method-protocol: GetVideoAnalyticsConfiguration SOAP
//gsoap trt service method-style: GetVideoAnalyticsConfiguration document
//gsoap trt service method-encoding: GetVideoAnalyticsConfiguration literal
//gsoap trt service method-action: GetVideoAnalyticsConfiguration http://www.onvif.org/ver10/media/wsdl/GetVideoAnalyticsConfiguration
int __trt__GetVideoAnalyticsConfiguration(struct _trt__GetVideoAnalyticsConfiguration *trt__GetVideoAnalyticsConfiguration, struct _trt__GetVideoAnalyticsConfigurationResponse *trt__GetVideoAnalyticsConfigurationResponse);

//gsoap trt service method-protocol: GetCompatibleVideoAnalyticsConfigurations SOAP
//gsoap trt service method-style: GetCompatibleVideoAnalyticsConfigurations document
//gsoap trt service method-encoding: GetCompatibleVideoAnalyticsConfigurations literal
//gsoap trt service method-action: GetCompatibleVideoAnalyticsConfigurations http://www.onvif.org/ver10/media/wsdl/GetCompatibleVideoAnalyticsConfigurations
int __trt__GetCompatibleVideoAnalyticsConfigurations(struct _trt__GetCompatibleVideoAnalyticsConfigurations *trt__GetCompatibleVideoAnalyticsConfigurations, struct _trt__GetCompatibleVideoAnalyticsConfigurationsResponse *trt__GetCompatibleVideoAnalyticsConfigurationsResponse);

//gsoap trt service method-protocol: GetSnapshotUri SOAP
//gsoap trt service method-style: GetSnapshotUri document
//gsoap trt service method-encoding: GetSnapshotUri literal
//gsoap trt service method-action: GetSnapshotUri http://www.onvif.org/ver10/media/wsdl/GetSnapshotUri
int __trt__GetSnapshotUri(struct _trt__GetSnapshotUri *trt__GetSnapshotUri, struct _trt__GetSnapshotUriResponse *trt__GetSnapshotUriResponse);

//gsoap trt service method-protocol: GetStreamUri SOAP
//gsoap trt service method-style: GetStreamUri document
//gsoap trt service method-encoding: GetStreamUri literal
//gsoap trt service method-action: GetStreamUri http://www.onvif.org/ver10/media/wsdl/GetStreamUri
int __trt__GetStreamUri(struct _trt__GetStreamUri *trt__GetStreamUri, struct _trt__GetStreamUriResponse *trt__GetStreamUriResponse);

