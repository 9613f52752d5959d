// gSOAP interface header of the media configurations both media services
// name (the ONVIF schema's types, written from its structure): the video
// source configuration and the video analytics configuration, whose rules
// are each a whole tt:Rule element as literal XML. Imported by media.h and
// media2.h.

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

#import "dom.h"

typedef char *xsd__anyURI;
typedef char *xsd__duration;
typedef char *tt__ReferenceToken;
typedef char *tt__Name;

/// tt:IntRectangle
struct tt__IntRectangle
{   @int x 1;
    @int y 1;
    @int width 1;
    @int height 1;
};

/// tt:VideoSourceConfiguration
struct tt__VideoSourceConfiguration
{   tt__Name Name 1;
    int UseCount 1;
    tt__ReferenceToken SourceToken 1;
    struct tt__IntRectangle *Bounds 1;
    @tt__ReferenceToken token 1;
};

/// tt:AnalyticsEngineConfiguration (no analytics modules are offered)
struct tt__AnalyticsEngineConfiguration { };

/// tt:RuleEngineConfiguration: each rule a literal tt:Rule element.
struct tt__RuleEngineConfiguration
{   int __sizeRule 0;
    _XML *__Rule 0;
};

/// tt:VideoAnalyticsConfiguration
struct tt__VideoAnalyticsConfiguration
{   tt__Name Name 1;
    int UseCount 1;
    struct tt__AnalyticsEngineConfiguration *AnalyticsEngineConfiguration 1;
    struct tt__RuleEngineConfiguration *RuleEngineConfiguration 1;
    @tt__ReferenceToken token 1;
};

