// gSOAP interface header of the Media2 service subset: the profiles with
// their video source and analytics configurations, and the adding and
// removing of analytics configurations, written from the structure of the
// ONVIF Media2 service description. Streaming, encoders and the rest are not
// declared: their requests are unknown operations (ActionNotSupported).

//gsoap tr2 schema namespace: http://www.onvif.org/ver20/media/wsdl
//gsoap tr2 schema elementForm: qualified
//gsoap tr2 schema attributeForm: unqualified

//gsoap tr2 service name: Media2Binding
//gsoap tr2 service type: Media2
//gsoap tr2 service namespace: http://www.onvif.org/ver20/media/wsdl
//gsoap tr2 service transport: http://schemas.xmlsoap.org/soap/http

#import "media_configurations.h"

/// tr2:ProfileCapabilities
struct tr2__ProfileCapabilities
{   @int *MaximumNumberOfProfiles 0;
    @char *ConfigurationsSupported 0;
};

/// tr2:StreamingCapabilities
struct tr2__StreamingCapabilities
{   @bool *RTSPStreaming 0;
    @bool *RTPMulticast 0;
    @bool *RTP_USCORERTSP_USCORETCP 0;
    @bool *NonAggregateControl 0;
    @bool *AutoStartMulticast 0;
    @bool *SecureRTSPStreaming 0;
};

/// tr2:Capabilities2
struct tr2__Capabilities2
{   struct tr2__ProfileCapabilities *ProfileCapabilities 1;
    struct tr2__StreamingCapabilities *StreamingCapabilities 1;
    @bool *SnapshotUri 0;
    @bool *Rotation 0;
    @bool *VideoSourceMode 0;
    @bool *OSD 0;
    @bool *TemporaryOSDText 0;
    @bool *Mask 0;
    @bool *SourceMask 0;
};

/// tr2:ConfigurationRef
struct tr2__ConfigurationRef
{   char *Type 1;
    tt__ReferenceToken Token 0;
};

/// tt:VideoResolution2
struct tt__VideoResolution2
{   int Width 1;
    int Height 1;
};

/// tt:VideoEncoder2Configuration: the JPEG still image encoder (nothing is
/// streamed; clients take a profile as usable only with an encoder).
struct tt__VideoEncoder2Configuration
{   tt__Name Name 1;
    int UseCount 1;
    char *Encoding 1;
    struct tt__VideoResolution2 *Resolution 1;
    float Quality 1;
    @tt__ReferenceToken token 1;
};

/// tr2:ConfigurationSet: the configurations this device has.
struct tr2__ConfigurationSet
{   struct tt__VideoSourceConfiguration *VideoSource 0;
    struct tt__VideoEncoder2Configuration *VideoEncoder 0;
    struct tt__VideoAnalyticsConfiguration *Analytics 0;
};

/// tr2:MediaProfile
struct tr2__MediaProfile
{   tt__Name Name 1;
    struct tr2__ConfigurationSet *Configurations 0;
    @tt__ReferenceToken token 1;
    @bool *fixed 0;
};

struct _tr2__GetServiceCapabilities { };
struct _tr2__GetServiceCapabilitiesResponse
{   struct tr2__Capabilities2 *Capabilities 1;
};

struct _tr2__GetProfiles
{   tt__ReferenceToken Token 0;
    int __sizeType 0;
    char **Type 0;
};
struct _tr2__GetProfilesResponse
{   int __sizeProfiles 0;
    struct tr2__MediaProfile *Profiles 0;
};

struct _tr2__AddConfiguration
{   tt__ReferenceToken ProfileToken 1;
    tt__Name Name 0;
    int __sizeConfiguration 0;
    struct tr2__ConfigurationRef *Configuration 0;
};
struct _tr2__AddConfigurationResponse { };

struct _tr2__RemoveConfiguration
{   tt__ReferenceToken ProfileToken 1;
    int __sizeConfiguration 0;
    struct tr2__ConfigurationRef *Configuration 0;
};
struct _tr2__RemoveConfigurationResponse { };

/// tr2:GetConfiguration, the request of both configuration lists.
struct _tr2__GetVideoSourceConfigurations
{   tt__ReferenceToken ConfigurationToken 0;
    tt__ReferenceToken ProfileToken 0;
};
struct _tr2__GetVideoSourceConfigurationsResponse
{   int __sizeConfigurations 0;
    struct tt__VideoSourceConfiguration *Configurations 0;
};

struct _tr2__GetAnalyticsConfigurations
{   tt__ReferenceToken ConfigurationToken 0;
    tt__ReferenceToken ProfileToken 0;
};
struct _tr2__GetAnalyticsConfigurationsResponse
{   int __sizeConfigurations 0;
    struct tt__VideoAnalyticsConfiguration *Configurations 0;
};

// Operations.
//gsoap tr2 service method-protocol: GetServiceCapabilities SOAP
//gsoap tr2 service method-style: GetServiceCapabilities document
//gsoap tr2 service method-encoding: GetServiceCapabilities literal
//gsoap tr2 service method-action: GetServiceCapabilities http://www.onvif.org/ver20/media/wsdl/GetServiceCapabilities
int __tr2__GetServiceCapabilities(struct _tr2__GetServiceCapabilities *tr2__GetServiceCapabilities, struct _tr2__GetServiceCapabilitiesResponse *tr2__GetServiceCapabilitiesResponse);

//gsoap tr2 service method-protocol: GetProfiles SOAP
//gsoap tr2 service method-style: GetProfiles document
//gsoap tr2 service method-encoding: GetProfiles literal
//gsoap tr2 service method-action: GetProfiles http://www.onvif.org/ver20/media/wsdl/GetProfiles
int __tr2__GetProfiles(struct _tr2__GetProfiles *tr2__GetProfiles, struct _tr2__GetProfilesResponse *tr2__GetProfilesResponse);

//gsoap tr2 service method-protocol: AddConfiguration SOAP
//gsoap tr2 service method-style: AddConfiguration document
//gsoap tr2 service method-encoding: AddConfiguration literal
//gsoap tr2 service method-action: AddConfiguration http://www.onvif.org/ver20/media/wsdl/AddConfiguration
int __tr2__AddConfiguration(struct _tr2__AddConfiguration *tr2__AddConfiguration, struct _tr2__AddConfigurationResponse *tr2__AddConfigurationResponse);

//gsoap tr2 service method-protocol: RemoveConfiguration SOAP
//gsoap tr2 service method-style: RemoveConfiguration document
//gsoap tr2 service method-encoding: RemoveConfiguration literal
//gsoap tr2 service method-action: RemoveConfiguration http://www.onvif.org/ver20/media/wsdl/RemoveConfiguration
int __tr2__RemoveConfiguration(struct _tr2__RemoveConfiguration *tr2__RemoveConfiguration, struct _tr2__RemoveConfigurationResponse *tr2__RemoveConfigurationResponse);

//gsoap tr2 service method-protocol: GetVideoSourceConfigurations SOAP
//gsoap tr2 service method-style: GetVideoSourceConfigurations document
//gsoap tr2 service method-encoding: GetVideoSourceConfigurations literal
//gsoap tr2 service method-action: GetVideoSourceConfigurations http://www.onvif.org/ver20/media/wsdl/GetVideoSourceConfigurations
int __tr2__GetVideoSourceConfigurations(struct _tr2__GetVideoSourceConfigurations *tr2__GetVideoSourceConfigurations, struct _tr2__GetVideoSourceConfigurationsResponse *tr2__GetVideoSourceConfigurationsResponse);

//gsoap tr2 service method-protocol: GetAnalyticsConfigurations SOAP
//gsoap tr2 service method-style: GetAnalyticsConfigurations document
//gsoap tr2 service method-encoding: GetAnalyticsConfigurations literal
//gsoap tr2 service method-action: GetAnalyticsConfigurations http://www.onvif.org/ver20/media/wsdl/GetAnalyticsConfigurations
int __tr2__GetAnalyticsConfigurations(struct _tr2__GetAnalyticsConfigurations *tr2__GetAnalyticsConfigurations, struct _tr2__GetAnalyticsConfigurationsResponse *tr2__GetAnalyticsConfigurationsResponse);
