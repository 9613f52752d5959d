// gSOAP interface header of the ONVIF analytics service: the rule engine
// binding (tan1) and the analytics engine binding (tan2), written from the
// structure of the ONVIF analytics service description and schema.
//
// Rule parameters are carried as namespace-complete literal XML text
// (tt__ItemListXML, serialized by hand in params_xml.cpp); rule
// descriptions are whole literal tt:RuleDescription elements; the content of
// tan:ConfigOptions is a DOM element.

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap tan schema namespace: http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan schema elementForm: qualified
//gsoap tan schema attributeForm: unqualified

//gsoap tan1 service name: RuleEngineBinding
//gsoap tan1 service type: RuleEnginePort
//gsoap tan1 service namespace: http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan1 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tan2 service name: AnalyticsEngineBinding
//gsoap tan2 service type: AnalyticsEnginePort
//gsoap tan2 service namespace: http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan2 service transport: http://schemas.xmlsoap.org/soap/http

#import "dom.h"

typedef char *xsd__QName;
typedef char *xsd__anyURI;
typedef char *tt__ReferenceToken;

/// A rule's parameters (tt:ItemList) as literal XML text: the content of the
/// Parameters element, rewritten on input so that it is namespace-complete.
extern typedef char *tt__ItemListXML;

/// tt:Config: a rule or an analytics module.
struct tt__Config
{   tt__ItemListXML Parameters 1;
    @char *Name 1;
    @xsd__QName Type 1;
};

/// A rule of a GetRules answer: a tt:Config, written by hand (rule_out.cpp).
extern typedef struct tt__Config tt__RuleOut;

/// tt:SupportedRules; each RuleDescription is a whole tt:RuleDescription
/// element as literal XML.
struct tt__SupportedRules
{   int __sizeRuleContentSchemaLocation 0;
    xsd__anyURI *RuleContentSchemaLocation 0;
    int __sizeRuleDescription 0;
    _XML *__RuleDescription 0;
    _XML __Extension 0;
    @int *Limit 0;
};

/// tt:SupportedAnalyticsModules
struct tt__SupportedAnalyticsModules
{   int __sizeAnalyticsModuleContentSchemaLocation 0;
    xsd__anyURI *AnalyticsModuleContentSchemaLocation 0;
    int __sizeAnalyticsModuleDescription 0;
    _XML *__AnalyticsModuleDescription 0;
    _XML __Extension 0;
    @int *Limit 0;
};

/// tan:ConfigOptions: one DOM element as content, attributes in schema order.
struct tan__ConfigOptions
{   xsd__anyType __any;
    @xsd__QName RuleType 0;
    @char *Name 1;
    @xsd__QName Type 1;
    @xsd__QName AnalyticsModule 0;
};

/// tan:Capabilities: extension elements, then the attributes in schema order.
struct tan__Capabilities
{   int __size;
    _XML *__any;
    @bool *RuleSupport 0;
    @bool *AnalyticsModuleSupport 0;
    @bool *CellBasedSceneDescriptionSupported 0;
    @bool *RuleOptionsSupported 0;
    @bool *AnalyticsModuleOptionsSupported 0;
    @bool *SupportedMetadata 0;
    @char *ImageSendingType 0;
};

// Analytics engine: service capabilities.
struct _tan__GetServiceCapabilities { };
struct _tan__GetServiceCapabilitiesResponse
{   struct tan__Capabilities *Capabilities 1;
};

// Rule engine.
struct _tan__GetSupportedRules
{   tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetSupportedRulesResponse
{   struct tt__SupportedRules *SupportedRules 1;
};

struct _tan__CreateRules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeRule 1;
    struct tt__Config *Rule 1;
};
struct _tan__CreateRulesResponse { };

struct _tan__DeleteRules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeRuleName 1;
    char **RuleName 1;
};
struct _tan__DeleteRulesResponse { };

struct _tan__ModifyRules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeRule 1;
    struct tt__Config *Rule 1;
};
struct _tan__ModifyRulesResponse { };

struct _tan__GetRules
{   tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetRulesResponse
{   int __sizeRule 0;
    tt__RuleOut *Rule 0;
};

struct _tan__GetRuleOptions
{   xsd__QName RuleType 0;
    tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetRuleOptionsResponse
{   int __sizeRuleOptions 0;
    struct tan__ConfigOptions *RuleOptions 0;
};

// Analytics engine: analytics modules.
struct _tan__GetSupportedAnalyticsModules
{   tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetSupportedAnalyticsModulesResponse
{   struct tt__SupportedAnalyticsModules *SupportedAnalyticsModules 1;
};

struct _tan__CreateAnalyticsModules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModule 1;
    struct tt__Config *AnalyticsModule 1;
};
struct _tan__CreateAnalyticsModulesResponse { };

struct _tan__DeleteAnalyticsModules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModuleName 1;
    char **AnalyticsModuleName 1;
};
struct _tan__DeleteAnalyticsModulesResponse { };

struct _tan__GetAnalyticsModules
{   tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetAnalyticsModulesResponse
{   int __sizeAnalyticsModule 0;
    struct tt__Config *AnalyticsModule 0;
};

struct _tan__ModifyAnalyticsModules
{   tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModule 1;
    struct tt__Config *AnalyticsModule 1;
};
struct _tan__ModifyAnalyticsModulesResponse { };

struct _tan__GetAnalyticsModuleOptions
{   xsd__QName Type 0;
    tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetAnalyticsModuleOptionsResponse
{   int __sizeOptions 0;
    struct tan__ConfigOptions *Options 0;
};

// Operations.
//gsoap tan1 service method-protocol: GetSupportedRules SOAP
//gsoap tan1 service method-style: GetSupportedRules document
//gsoap tan1 service method-encoding: GetSupportedRules literal
//gsoap tan1 service method-action: GetSupportedRules http://www.onvif.org/ver20/analytics/wsdl/GetSupportedRules
int __tan1__GetSupportedRules(struct _tan__GetSupportedRules *tan__GetSupportedRules, struct _tan__GetSupportedRulesResponse *tan__GetSupportedRulesResponse);

//gsoap tan1 service method-protocol: CreateRules SOAP
//gsoap tan1 service method-style: CreateRules document
//gsoap tan1 service method-encoding: CreateRules literal
//gsoap tan1 service method-action: CreateRules http://www.onvif.org/ver20/analytics/wsdl/CreateRules
int __tan1__CreateRules(struct _tan__CreateRules *tan__CreateRules, struct _tan__CreateRulesResponse *tan__CreateRulesResponse);

//gsoap tan1 service method-protocol: DeleteRules SOAP
//gsoap tan1 service method-style: DeleteRules document
//gsoap tan1 service method-encoding: DeleteRules literal
//gsoap tan1 service method-action: DeleteRules http://www.onvif.org/ver20/analytics/wsdl/DeleteRules
int __tan1__DeleteRules(struct _tan__DeleteRules *tan__DeleteRules, struct _tan__DeleteRulesResponse *tan__DeleteRulesResponse);

//gsoap tan1 service method-protocol: GetRules SOAP
//gsoap tan1 service method-style: GetRules document
//gsoap tan1 service method-encoding: GetRules literal
//gsoap tan1 service method-action: GetRules http://www.onvif.org/ver20/analytics/wsdl/GetRules
int __tan1__GetRules(struct _tan__GetRules *tan__GetRules, struct _tan__GetRulesResponse *tan__GetRulesResponse);

//gsoap tan1 service method-protocol: GetRuleOptions SOAP
//gsoap tan1 service method-style: GetRuleOptions document
//gsoap tan1 service method-encoding: GetRuleOptions literal
//gsoap tan1 service method-action: GetRuleOptions http://www.onvif.org/ver20/analytics/wsdl/GetRuleOptions
int __tan1__GetRuleOptions(struct _tan__GetRuleOptions *tan__GetRuleOptions, struct _tan__GetRuleOptionsResponse *tan__GetRuleOptionsResponse);

//gsoap tan1 service method-protocol: ModifyRules SOAP
//gsoap tan1 service method-style: ModifyRules document
//gsoap tan1 service method-encoding: ModifyRules literal
//gsoap tan1 service method-action: ModifyRules http://www.onvif.org/ver20/analytics/wsdl/ModifyRules
int __tan1__ModifyRules(struct _tan__ModifyRules *tan__ModifyRules, struct _tan__ModifyRulesResponse *tan__ModifyRulesResponse);

//gsoap tan2 service method-protocol: GetServiceCapabilities SOAP
//gsoap tan2 service method-style: GetServiceCapabilities document
//gsoap tan2 service method-encoding: GetServiceCapabilities literal
//gsoap tan2 service method-action: GetServiceCapabilities http://www.onvif.org/ver20/analytics/wsdl/GetServiceCapabilities
int __tan2__GetServiceCapabilities(struct _tan__GetServiceCapabilities *tan__GetServiceCapabilities, struct _tan__GetServiceCapabilitiesResponse *tan__GetServiceCapabilitiesResponse);

//gsoap tan2 service method-protocol: GetSupportedAnalyticsModules SOAP
//gsoap tan2 service method-style: GetSupportedAnalyticsModules document
//gsoap tan2 service method-encoding: GetSupportedAnalyticsModules literal
//gsoap tan2 service method-action: GetSupportedAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/GetSupportedAnalyticsModules
int __tan2__GetSupportedAnalyticsModules(struct _tan__GetSupportedAnalyticsModules *tan__GetSupportedAnalyticsModules, struct _tan__GetSupportedAnalyticsModulesResponse *tan__GetSupportedAnalyticsModulesResponse);

//gsoap tan2 service method-protocol: CreateAnalyticsModules SOAP
//gsoap tan2 service method-style: CreateAnalyticsModules document
//gsoap tan2 service method-encoding: CreateAnalyticsModules literal
//gsoap tan2 service method-action: CreateAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/CreateAnalyticsModules
int __tan2__CreateAnalyticsModules(struct _tan__CreateAnalyticsModules *tan__CreateAnalyticsModules, struct _tan__CreateAnalyticsModulesResponse *tan__CreateAnalyticsModulesResponse);

//gsoap tan2 service method-protocol: DeleteAnalyticsModules SOAP
//gsoap tan2 service method-style: DeleteAnalyticsModules document
//gsoap tan2 service method-encoding: DeleteAnalyticsModules literal
//gsoap tan2 service method-action: DeleteAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/DeleteAnalyticsModules
int __tan2__DeleteAnalyticsModules(struct _tan__DeleteAnalyticsModules *tan__DeleteAnalyticsModules, struct _tan__DeleteAnalyticsModulesResponse *tan__DeleteAnalyticsModulesResponse);

//gsoap tan2 service method-protocol: GetAnalyticsModules SOAP
//gsoap tan2 service method-style: GetAnalyticsModules document
//gsoap tan2 service method-encoding: GetAnalyticsModules literal
//gsoap tan2 service method-action: GetAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/GetAnalyticsModules
int __tan2__GetAnalyticsModules(struct _tan__GetAnalyticsModules *tan__GetAnalyticsModules, struct _tan__GetAnalyticsModulesResponse *tan__GetAnalyticsModulesResponse);

//gsoap tan2 service method-protocol: ModifyAnalyticsModules SOAP
//gsoap tan2 service method-style: ModifyAnalyticsModules document
//gsoap tan2 service method-encoding: ModifyAnalyticsModules literal
//gsoap tan2 service method-action: ModifyAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/ModifyAnalyticsModules
int __tan2__ModifyAnalyticsModules(struct _tan__ModifyAnalyticsModules *tan__ModifyAnalyticsModules, struct _tan__ModifyAnalyticsModulesResponse *tan__ModifyAnalyticsModulesResponse);

//gsoap tan2 service method-protocol: GetAnalyticsModuleOptions SOAP
//gsoap tan2 service method-style: GetAnalyticsModuleOptions document
//gsoap tan2 service method-encoding: GetAnalyticsModuleOptions literal
//gsoap tan2 service method-action: GetAnalyticsModuleOptions http://www.onvif.org/ver20/analytics/wsdl/GetAnalyticsModuleOptions
int __tan2__GetAnalyticsModuleOptions(struct _tan__GetAnalyticsModuleOptions *tan__GetAnalyticsModuleOptions, struct _tan__GetAnalyticsModuleOptionsResponse *tan__GetAnalyticsModuleOptionsResponse);

