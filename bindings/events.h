// gSOAP interface header of the ONVIF event service: the event binding
// (tev1), the pull point subscription binding (tev2), the subscription
// manager's Renew and Unsubscribe (tev3) and the notification producer's
// Subscribe (tev4), written from the structure of the ONVIF event service
// description and WS-BaseNotification.
//
// A subscription's Filter is read by hand (filter_xml.cpp) into a text that
// keeps its expressions with every prefix resolved; notification messages
// and the topic set are written as literal XML.

//gsoap tev schema namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev schema elementForm: qualified
//gsoap tev schema attributeForm: unqualified

//gsoap wsnt schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap wsnt schema elementForm: qualified
//gsoap wsnt schema attributeForm: unqualified

//gsoap wsa5 schema namespace: http://www.w3.org/2005/08/addressing
//gsoap wsa5 schema elementForm: qualified
//gsoap wsa5 schema attributeForm: unqualified

//gsoap tev1 service name: EventBinding
//gsoap tev1 service type: EventPortType
//gsoap tev1 service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev1 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tev2 service name: PullPointSubscriptionBinding
//gsoap tev2 service type: PullPointSubscription
//gsoap tev2 service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev2 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tev4 service name: NotificationProducerBinding
//gsoap tev4 service type: NotificationProducer
//gsoap tev4 service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev4 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tev3 service name: SubscriptionManagerBinding
//gsoap tev3 service type: SubscriptionManager
//gsoap tev3 service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev3 service transport: http://schemas.xmlsoap.org/soap/http

#import "dom.h"

typedef char *xsd__anyURI;
typedef char *xsd__dateTime;
typedef char *xsd__duration;

/// wsnt:FilterType, read into a text of one line per expression:
/// "topic\tDIALECT\tEXPRESSION" with every QName written {namespace}local,
/// "content\tDIALECT\tEXPRESSION[\tPREFIX\tNAMESPACE]..." with the prefixes
/// in scope, "producer\tDIALECT" for producer properties (filter_xml.cpp).
extern typedef char *tev__FilterText;

/// tev:Capabilities: extension elements, then the attributes in schema order.
struct tev__Capabilities
{   int __size;
    _XML *__any;
    @bool *WSSubscriptionPolicySupport 0;
    @bool *WSPausableSubscriptionManagerInterfaceSupport 0;
    @int *MaxNotificationProducers 0;
    @int *MaxPullPoints 0;
    @bool *PersistentNotificationStorage 0;
    @char *EventBrokerProtocols 0;
    @int *MaxEventBrokers 0;
};

/// wsa:EndpointReferenceType (the address only).
struct wsa5__EndpointReferenceType
{   char *Address 1;
};

struct _tev__GetServiceCapabilities { };
struct _tev__GetServiceCapabilitiesResponse
{   struct tev__Capabilities *Capabilities 1;
};

struct _tev__CreatePullPointSubscription
{   tev__FilterText Filter 0;
    char *InitialTerminationTime 0;
    _XML SubscriptionPolicy 0;
    int __size;
    _XML *__any;
};
struct _tev__CreatePullPointSubscriptionResponse
{   struct wsa5__EndpointReferenceType SubscriptionReference 1;
    xsd__dateTime wsnt__CurrentTime 1;
    xsd__dateTime wsnt__TerminationTime 1;
};

/// tev:EventBrokerConfig. The PublishFilter is read like a subscription's
/// Filter and written back from that text (filter_xml.cpp).
struct tev__EventBrokerConfig
{   xsd__anyURI Address 1;
    char *TopicPrefix 1;
    char *UserName 0;
    char *Password 0;
    char *CertificateID 0;
    tev__FilterText PublishFilter 0;
    int *QoS 0;
    char *Status 0;
    char *CertPathValidationPolicyID 0;
    _XML MetadataFilter 0;
    int __size;
    _XML *__any;
};

struct _tev__AddEventBroker
{   struct tev__EventBrokerConfig *EventBroker 1;
};
struct _tev__AddEventBrokerResponse { };

struct _tev__DeleteEventBroker
{   xsd__anyURI Address 1;
};
struct _tev__DeleteEventBrokerResponse { };

struct _tev__GetEventBrokers
{   xsd__anyURI Address 0;
};
struct _tev__GetEventBrokersResponse
{   int __sizeEventBroker 0;
    struct tev__EventBrokerConfig *EventBroker 0;
};

struct _tev__GetEventProperties { };
/// The topic set goes out as one literal wstop:TopicSet element.
struct _tev__GetEventPropertiesResponse
{   int __sizeTopicNamespaceLocation 1;
    xsd__anyURI *TopicNamespaceLocation 1;
    bool wsnt__FixedTopicSet 1;
    _XML __TopicSet 1;
    int __sizeTopicExpressionDialect 1;
    xsd__anyURI *wsnt__TopicExpressionDialect 1;
    int __sizeMessageContentFilterDialect 1;
    xsd__anyURI *MessageContentFilterDialect 1;
    int __sizeMessageContentSchemaLocation 1;
    xsd__anyURI *MessageContentSchemaLocation 1;
};

struct _tev__PullMessages
{   xsd__duration Timeout 1;
    int MessageLimit 1;
    int __size;
    _XML *__any;
};
/// Each message is one literal wsnt:NotificationMessage element.
struct _tev__PullMessagesResponse
{   xsd__dateTime CurrentTime 1;
    xsd__dateTime TerminationTime 1;
    int __sizeNotificationMessage 0;
    _XML *__NotificationMessage 0;
};

struct _tev__SetSynchronizationPoint { };
struct _tev__SetSynchronizationPointResponse { };

struct _wsnt__Renew
{   char *TerminationTime 1;
    int __size;
    _XML *__any;
};
struct _wsnt__RenewResponse
{   xsd__dateTime TerminationTime 1;
    xsd__dateTime CurrentTime 0;
};

/// wsnt:Subscribe: the consumer's address and the filter as for a pull point.
struct _wsnt__Subscribe
{   struct wsa5__EndpointReferenceType ConsumerReference 1;
    tev__FilterText Filter 0;
    char *InitialTerminationTime 0;
    _XML SubscriptionPolicy 0;
    int __size;
    _XML *__any;
};
struct _wsnt__SubscribeResponse
{   struct wsa5__EndpointReferenceType SubscriptionReference 1;
    xsd__dateTime CurrentTime 0;
    xsd__dateTime TerminationTime 0;
};

struct _wsnt__Unsubscribe
{   int __size;
    _XML *__any;
};
struct _wsnt__UnsubscribeResponse { };

//gsoap tev1 service method-protocol: GetServiceCapabilities SOAP
//gsoap tev1 service method-style: GetServiceCapabilities document
//gsoap tev1 service method-encoding: GetServiceCapabilities literal
//gsoap tev1 service method-action: GetServiceCapabilities http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest
int __tev1__GetServiceCapabilities(struct _tev__GetServiceCapabilities *tev__GetServiceCapabilities, struct _tev__GetServiceCapabilitiesResponse *tev__GetServiceCapabilitiesResponse);

//gsoap tev1 service method-protocol: CreatePullPointSubscription SOAP
//gsoap tev1 service method-style: CreatePullPointSubscription document
//gsoap tev1 service method-encoding: CreatePullPointSubscription literal
//gsoap tev1 service method-action: CreatePullPointSubscription http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest
int __tev1__CreatePullPointSubscription(struct _tev__CreatePullPointSubscription *tev__CreatePullPointSubscription, struct _tev__CreatePullPointSubscriptionResponse *tev__CreatePullPointSubscriptionResponse);

//gsoap tev1 service method-protocol: GetEventProperties SOAP
//gsoap tev1 service method-style: GetEventProperties document
//gsoap tev1 service method-encoding: GetEventProperties literal
//gsoap tev1 service method-action: GetEventProperties http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest
int __tev1__GetEventProperties(struct _tev__GetEventProperties *tev__GetEventProperties, struct _tev__GetEventPropertiesResponse *tev__GetEventPropertiesResponse);

//gsoap tev1 service method-protocol: AddEventBroker SOAP
//gsoap tev1 service method-style: AddEventBroker document
//gsoap tev1 service method-encoding: AddEventBroker literal
//gsoap tev1 service method-action: AddEventBroker http://www.onvif.org/ver10/events/wsdl/EventPortType/AddEventBrokerRequest
int __tev1__AddEventBroker(struct _tev__AddEventBroker *tev__AddEventBroker, struct _tev__AddEventBrokerResponse *tev__AddEventBrokerResponse);

//gsoap tev1 service method-protocol: DeleteEventBroker SOAP
//gsoap tev1 service method-style: DeleteEventBroker document
//gsoap tev1 service method-encoding: DeleteEventBroker literal
//gsoap tev1 service method-action: DeleteEventBroker http://www.onvif.org/ver10/events/wsdl/EventPortType/DeleteEventBrokerRequest
int __tev1__DeleteEventBroker(struct _tev__DeleteEventBroker *tev__DeleteEventBroker, struct _tev__DeleteEventBrokerResponse *tev__DeleteEventBrokerResponse);

//gsoap tev1 service method-protocol: GetEventBrokers SOAP
//gsoap tev1 service method-style: GetEventBrokers document
//gsoap tev1 service method-encoding: GetEventBrokers literal
//gsoap tev1 service method-action: GetEventBrokers http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventBrokersRequest
int __tev1__GetEventBrokers(struct _tev__GetEventBrokers *tev__GetEventBrokers, struct _tev__GetEventBrokersResponse *tev__GetEventBrokersResponse);

//gsoap tev2 service method-protocol: PullMessages SOAP
//gsoap tev2 service method-style: PullMessages document
//gsoap tev2 service method-encoding: PullMessages literal
//gsoap tev2 service method-action: PullMessages http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest
int __tev2__PullMessages(struct _tev__PullMessages *tev__PullMessages, struct _tev__PullMessagesResponse *tev__PullMessagesResponse);

//gsoap tev2 service method-protocol: SetSynchronizationPoint SOAP
//gsoap tev2 service method-style: SetSynchronizationPoint document
//gsoap tev2 service method-encoding: SetSynchronizationPoint literal
//gsoap tev2 service method-action: SetSynchronizationPoint http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointRequest
int __tev2__SetSynchronizationPoint(struct _tev__SetSynchronizationPoint *tev__SetSynchronizationPoint, struct _tev__SetSynchronizationPointResponse *tev__SetSynchronizationPointResponse);

//gsoap tev3 service method-protocol: Renew SOAP
//gsoap tev3 service method-style: Renew document
//gsoap tev3 service method-encoding: Renew literal
//gsoap tev3 service method-action: Renew http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest
int __tev3__Renew(struct _wsnt__Renew *wsnt__Renew, struct _wsnt__RenewResponse *wsnt__RenewResponse);

//gsoap tev3 service method-protocol: Unsubscribe SOAP
//gsoap tev3 service method-style: Unsubscribe document
//gsoap tev3 service method-encoding: Unsubscribe literal
//gsoap tev3 service method-action: Unsubscribe http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest
int __tev3__Unsubscribe(struct _wsnt__Unsubscribe *wsnt__Unsubscribe, struct _wsnt__UnsubscribeResponse *wsnt__UnsubscribeResponse);

//gsoap tev4 service method-protocol: Subscribe SOAP
//gsoap tev4 service method-style: Subscribe document
//gsoap tev4 service method-encoding: Subscribe literal
//gsoap tev4 service method-action: Subscribe http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest
int __tev4__Subscribe(struct _wsnt__Subscribe *wsnt__Subscribe, struct _wsnt__SubscribeResponse *wsnt__SubscribeResponse);
