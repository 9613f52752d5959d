// The event service's operations.
#include "broker_store.h"
#include "events_service.h"
#include "event_messages.h"
#include "event_times.h"

#include "analytics_events.h"
#include "push.h"
#include "wsd.h"
#include "wsd_park.h"
#include "xml_escape.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// Shared by unknown and by PullMessages, which answers with it when the subscription is a push
// one.
constexpr char RESOURCE_UNKNOWN[] = "wsrfr:ResourceUnknownFault";
// This list and the three below are what GetEventProperties announces; uris copies them into the
// answer.
constexpr const char *TOPIC_NAMESPACES[] = {"http://www.onvif.org/onvif/ver10/topics/topicns.xml"};
constexpr const char *TOPIC_DIALECTS[] = {TEV_DIALECT_CONCRETE_SET, TEV_DIALECT_CONCRETE};
constexpr const char *CONTENT_DIALECTS[] = {TEV_DIALECT_ITEM_FILTER};
constexpr const char *SCHEMA_LOCATIONS[] = {"http://www.onvif.org/onvif/ver10/schema/onvif.xsd"};

// Set by the first pull that has to wait in its worker, so the message about it appears once per
// process and not with each pull.
std::atomic<bool> logged_worker_wait{false};

// Memory from the request's soap context, which frees it. No constructor runs, so T has to be a
// plain type for which all zeros is a valid start; tev_capabilities relies on that for its false
// values.
template <typename T>
T *alloc(struct soap *soap)
{
    return static_cast<T *>(xsoap_malloc0(soap, sizeof(T)));
}

// Copies into the soap context's memory, because the answer is written after the operation has
// returned and its local strings are gone.
char *text(struct soap *soap, const std::string &s)
{
    return xsoap_strdup(soap, s.c_str());
}

// The array's length is deduced, so the count written to size cannot drift from the list when an
// entry is added.
template <size_t N>
char **uris(struct soap *soap, const char *const (&list)[N], int *size)
{
    auto **out = static_cast<char **>(xsoap_malloc0(soap, N * sizeof(char *)));
    for (size_t i = 0; i < N; i++)
        out[i] = xsoap_strdup(soap, list[i]);
    *size = int(N);
    return out;
}

// The common answer when a request names no subscription or one that is not found, whether it
// ended, expired or never existed.
int unknown(struct soap *soap)
{
    return tev_fault(soap, true, RESOURCE_UNKNOWN, "The subscription is unknown or has expired");
}

// The fault element for each reason a filter is refused. NONE is no fault; it leaves the switch
// and gets the general element, so the result is never null.
const char *filter_fault_element(filter_fault f)
{
    switch (f) {
    case filter_fault::INVALID_FILTER:
        return "wsnt:InvalidFilterFault";
    case filter_fault::TOPIC_EXPRESSION_DIALECT_UNKNOWN:
        return "wsnt:TopicExpressionDialectUnknownFault";
    case filter_fault::INVALID_TOPIC_EXPRESSION:
        return "wsnt:InvalidTopicExpressionFault";
    case filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION:
        return "wsnt:InvalidMessageContentExpressionFault";
    case filter_fault::INVALID_PRODUCER_PROPERTIES_EXPRESSION:
        return "wsnt:InvalidProducerPropertiesExpressionFault";
    case filter_fault::NONE:
        break;
    }
    return "wsnt:InvalidFilterFault";
}

// The termination time a client asks for (a duration or a time; none: the
// default), within the longest lease. False when it is not a time or not in
// the future.
bool termination(const char *asked, gint64 now, gint64 *at, gint64 *lease)
{
    // All times here are microseconds of real time, while the settings are in milliseconds, hence
    // the factors of 1000.
    const pull_settings &s = pull_points::settings();
    // A missing and an empty time are treated alike. A time equal to now is refused just as a past
    // one is.
    if (!asked || !*asked)
        *at = now + s.default_lease_ms * 1000;
    else if (!parse_time_or_duration(asked, now, at) || *at <= now)
        return false;
    // Too long a request is shortened, not refused, and so is a default above the limit. With a
    // longest lease of one hour, a client asking for two gets now plus one hour and a lease of
    // 3600000000 microseconds. The caller has to report this time, not the one asked for.
    if (*at > now + s.max_lease_ms * 1000)
        *at = now + s.max_lease_ms * 1000;
    *lease = *at - now;
    return true;
}

// Declared ahead because read_filter and read_terms use these two in their fault details.
std::string unknown_filter(const std::string &ns, const std::string &name);
std::string time_limits(gint64 now);

// The subscription's filter, with the elements the request carries beside
// it (a filter element of the wrong namespace lands there): false with the
// fault set when the device cannot apply it. Every topic an expression
// names must be one the rule providers describe.
bool read_filter(struct soap *soap, const char *filter_text, char **others, int n_others, event_filter *filter)
{
    // Looks only for elements named Filter; others beside the filter are passed over. Without this
    // step a filter in the wrong namespace would be ignored and the client would get events it
    // meant to exclude.
    for (int i = 0; i < n_others; i++) {
        std::string ns, name, prefix;
        if (others[i] && literal_element_name(others[i], &ns, &name, &prefix) && name == "Filter") {
            // The request's literal keeps its prefix; the service's table
            // knows the namespaces clients use.
            for (const struct Namespace *row = soap->namespaces; ns.empty() && row && row->id; row++)
                if (prefix == row->id && row->ns)
                    ns = row->ns;
            // The namespace can still be empty here, when neither the literal nor the service's
            // table gives one; unknown_filter then writes the bare name.
            tev_fault(soap, true, "wsnt:InvalidFilterFault",
                      ("The filter element {" + ns + "}Filter is not one this operation takes").c_str(),
                      unknown_filter(ns, name));
            return false;
        }
    }
    std::string why, unknown_ns, unknown_name;
    filter_fault f = parse_filter(filter_text, filter, &why, &unknown_ns, &unknown_name);
    if (f != filter_fault::NONE) {
        // Only an InvalidFilterFault carries the name of the element at fault; for the other
        // faults the detail stays empty.
        tev_fault(soap, true, filter_fault_element(f), why.c_str(),
                  f == filter_fault::INVALID_FILTER ? unknown_filter(unknown_ns, unknown_name) : std::string());
        return false;
    }
    // Without a topic expression there is nothing to compare, so the rule providers are not asked
    // for their descriptions.
    if (filter->topics.empty())
        return true;
    std::vector<std::string> descriptions;
    char **list = analytics_rule_descriptions();
    // The strings are copied before the list is freed, and the test of the pointer lets a null
    // list pass as an empty one.
    for (char **d = list; d && *d; d++)
        descriptions.push_back(*d);
    g_strfreev(list);
    std::string unknown;
    // Compared with the providers' descriptions as they are at this moment, so the same filter may
    // be refused now and taken once a provider describes its topic.
    if (!topics_described(*filter, described_topics(descriptions), &unknown)) {
        tev_fault(soap, true, "wsnt:TopicNotSupportedFault",
                  ("The device has no topic " + unknown + " (GetEventProperties lists its topics)").c_str());
        return false;
    }
    return true;
}

// An InvalidFilterFault's UnknownFilter: the QName of the filter element.
// What a CreatePullPointSubscription or a Subscribe asks for.
struct terms {
    // Moved into the new subscription by the callers, so it must not be read after
    // pull_points::create; the times are plain numbers and stay usable for the answer.
    event_filter filter;
    bool changed_only = false;
    gint64 now = 0, at = 0, lease = 0; // real time, termination, its lease
};

// The filter, termination time and policy of a subscription request; false
// with the fault set when the device cannot take them.
bool read_terms(struct soap *soap, const char *filter_text, char **others, int n_others,
                const char *termination_time, const char *policy, terms *out)
{
    // The filter is checked before the time, so a request wrong in both gets the filter's fault.
    if (!read_filter(soap, filter_text, others, n_others, &out->filter))
        return false;
    // One reading of the clock serves the check, the lease and the answer's current time, so the
    // times a client receives fit together.
    out->now = g_get_real_time();
    if (!termination(termination_time, out->now, &out->at, &out->lease)) {
        tev_fault(soap, true, "wsnt:UnacceptableInitialTerminationTimeFault",
                  "The initial termination time is not a time or duration in the future", time_limits(out->now));
        return false;
    }
    // The policy is searched as text: the word anywhere in it turns the option on, and a request
    // without a policy leaves it off.
    out->changed_only = policy && strstr(policy, "ChangedOnly");
    return true;
}

// Gives the element's name as a QName. For namespace urn:a and name Filter the text is uf:Filter,
// with the prefix uf bound to urn:a on the element itself; without a namespace it is just Filter.
// The namespace is escaped because it goes into an attribute.
std::string unknown_filter(const std::string &ns, const std::string &name)
{
    if (ns.empty())
        return "<wsnt:UnknownFilter>" + name + "</wsnt:UnknownFilter>";
    return "<wsnt:UnknownFilter xmlns:uf=\"" + markup_escaped(ns) + "\">uf:" + name + "</wsnt:UnknownFilter>";
}

// The user and level that pull_points::create uses for its limits. A request without a user name
// gets an empty one, and levels from WSD_CALLER_ADMINISTRATOR up count as administrator.
subscription_owner caller(struct soap *soap)
{
    const char *user = nullptr;
    int level = wsd_request_caller(soap, &user);
    return subscription_owner{user ? user : "", level >= WSD_CALLER_ADMINISTRATOR};
}

// The fault of a subscription the device cannot make.
int creation_failed(struct soap *soap, pull_status status, const subscription_owner &owner, bool push)
{
    // The push flag chooses both the wording and the limit quoted, so it has to match the kind of
    // subscription that was refused.
    const char *what = push ? "push subscriptions" : "pull points";
    std::string reason;
    // Here it is the user's own share that is used up, which the user can remedy. For user op
    // holding 5 pull points of 20 the text reads: User op holds 5 pull points, its share of the
    // device's 20; end one first. Each other status is reported as a full device.
    if (status == pull_status::OVER_SHARE)
        reason = "User " + owner.user + " holds " + std::to_string(pull_points::share_of(owner, push)) + " " +
                 what + ", its share of the device's " +
                 std::to_string(push ? pull_points::settings().max_push_subscriptions
                                     : pull_points::settings().max_pull_points) +
                 "; end one first";
    else
        reason = std::string("The device holds as many ") + what + " as it can" +
                 (owner.administrator ? "" : " for users other than Administrators");
    return tev_fault(soap, false, "wsnt:SubscribeCreationFailedFault", reason.c_str());
}

// The detail of a refused termination time, from the same now the request was checked against. The
// upper end is the limit at which termination cuts a lease.
std::string time_limits(gint64 now)
{
    return "<wsnt:MinimumTime>" + format_utc(now) + "</wsnt:MinimumTime><wsnt:MaximumTime>" +
           format_utc(now + pull_points::settings().max_lease_ms * 1000) + "</wsnt:MaximumTime>";
}

} // namespace

// Fills the capabilities for both the GetServiceCapabilities answer and
// tev_serialize_capabilities, so the two agree. The numbers come from the settings in force, not
// from constants. The memory belongs to the given soap context and lasts as long as it does.
void tev_capabilities(struct soap *soap, struct tev__Capabilities *caps)
{
    auto *yes = alloc<bool>(soap);
    *yes = true;
    // Left as allocated, since zeroed memory already reads as false; several fields can point to
    // it because nothing changes it later.
    auto *no = alloc<bool>(soap);
    auto *max = alloc<int>(soap);
    *max = int(pull_points::settings().max_pull_points);
    auto *producers = alloc<int>(soap);
    *producers = int(pull_points::settings().max_push_subscriptions);
    caps->WSSubscriptionPolicySupport = yes;
    caps->WSPausableSubscriptionManagerInterfaceSupport = no;
    caps->MaxNotificationProducers = producers;
    caps->MaxPullPoints = max;
    caps->PersistentNotificationStorage = no;
    caps->EventBrokerProtocols = xsoap_strdup(soap, "mqtt mqtts ws wss");
    auto *brokers = alloc<int>(soap);
    *brokers = int(broker_store::settings().max_brokers);
    caps->MaxEventBrokers = brokers;
}

// There is no request here to lend its memory, so a context is set up for this call alone.
int tev_serialize_capabilities(void)
{
    struct soap ctx;
    soap_init(&ctx);
    auto *caps = alloc<struct tev__Capabilities>(&ctx);
    tev_capabilities(&ctx, caps);
    // The casts fit the generated functions, which take the typed structure, to the helper's
    // general function types; the structure passed has to be the one they were generated for.
    int result = wsd_serialize_capabilities("tev", TEV_NAMESPACE, caps, "tev:Capabilities",
                                            reinterpret_cast<wsd_serialize_fn>(soap_serialize_tev__Capabilities),
                                            reinterpret_cast<wsd_put_fn>(soap_put_tev__Capabilities));
    // Only after the result has been made: soap_end frees the structure and its strings, and
    // soap_done then closes the context itself.
    soap_end(&ctx);
    soap_done(&ctx);
    return result;
}

int __tev1__GetServiceCapabilities(struct soap *soap, struct _tev__GetServiceCapabilities *,
                                   struct _tev__GetServiceCapabilitiesResponse *response)
{
    if (!tev_request_allowed(soap, "tev:GetServiceCapabilities"))
        return SOAP_FAULT;
    response->Capabilities = alloc<struct tev__Capabilities>(soap);
    tev_capabilities(soap, response->Capabilities);
    return SOAP_OK;
}

int __tev1__GetEventProperties(struct soap *soap, struct _tev__GetEventProperties *,
                               struct _tev__GetEventPropertiesResponse *response)
{
    if (!tev_request_allowed(soap, "tev:GetEventProperties"))
        return SOAP_FAULT;
    // The same source read_filter checks against, so the topics listed here are those a
    // subscription may name as long as the providers do not change.
    std::vector<std::string> descriptions;
    char **list = analytics_rule_descriptions();
    for (char **d = list; d && *d; d++)
        descriptions.push_back(*d);
    g_strfreev(list);
    // uris sets the count field along with the array; the two have to stay a pair for the answer
    // to be written in full.
    response->TopicNamespaceLocation = uris(soap, TOPIC_NAMESPACES, &response->__sizeTopicNamespaceLocation);
    response->wsnt__FixedTopicSet = false; // topics come and go with the rule providers
    response->__TopicSet = text(soap, topic_set_xml(descriptions));
    response->wsnt__TopicExpressionDialect = uris(soap, TOPIC_DIALECTS, &response->__sizeTopicExpressionDialect);
    response->MessageContentFilterDialect = uris(soap, CONTENT_DIALECTS,
                                                 &response->__sizeMessageContentFilterDialect);
    response->MessageContentSchemaLocation = uris(soap, SCHEMA_LOCATIONS,
                                                  &response->__sizeMessageContentSchemaLocation);
    return SOAP_OK;
}

int __tev1__CreatePullPointSubscription(struct soap *soap, struct _tev__CreatePullPointSubscription *request,
                                        struct _tev__CreatePullPointSubscriptionResponse *response)
{
    if (!tev_request_allowed(soap, "tev:CreatePullPointSubscription"))
        return SOAP_FAULT;
    // read_terms has already set the fault when it fails, so the operation only passes SOAP_FAULT
    // on.
    terms t;
    if (!read_terms(soap, request->Filter, request->__any, request->__size, request->InitialTerminationTime,
                    request->SubscriptionPolicy, &t))
        return SOAP_FAULT;
    std::string id;
    subscription_owner owner = caller(soap);
    // Passes neither a consumer nor a manager address, which is what sets a pull point apart from
    // the push subscription made by Subscribe.
    pull_status created = pull_points::create(std::move(t.filter), t.changed_only, t.at, t.lease, &id, owner);
    if (created != pull_status::OK)
        return creation_failed(soap, created, owner, false);
    // The address ends in the new id, and the client sends its later requests for this
    // subscription there.
    response->SubscriptionReference.Address = text(soap,
                                                   tev_base_address(soap) + "/" TEV_SUBSCRIPTION_PREFIX + id);
    response->wsnt__CurrentTime = text(soap, format_utc(t.now));
    response->wsnt__TerminationTime = text(soap, format_utc(t.at));
    return SOAP_OK;
}

// Answers at once when messages are waiting; otherwise the request is parked with the host, or, if
// that cannot be done, waits in this worker until a message, the end of the subscription or the
// timeout.
int __tev2__PullMessages(struct soap *soap, struct _tev__PullMessages *request,
                         struct _tev__PullMessagesResponse *response)
{
    if (!tev_request_allowed(soap, "tev:PullMessages"))
        return SOAP_FAULT;
    const pull_settings &s = pull_points::settings();
    gint64 timeout_ms = 0;
    // A timeout that is too long is a fault and not shortened, and the detail tells the client
    // both limits so it can ask again.
    if (!parse_duration_ms(request->Timeout, &timeout_ms) || timeout_ms > s.max_timeout_ms ||
        request->MessageLimit < 1) {
        std::string detail = "<tev:PullMessagesFaultResponse><tev:MaxTimeout>" +
                             format_duration_ms(s.max_timeout_ms) + "</tev:MaxTimeout><tev:MaxMessageLimit>" +
                             std::to_string(s.max_messages) +
                             "</tev:MaxMessageLimit></tev:PullMessagesFaultResponse>";
        return soap_fault_with_detail(soap, 1, "ter:InvalidArgVal", "Timeout or MessageLimit out of range",
                                      detail.c_str());
    }
    // A limit that is too high is only lowered: with max_messages at 100, a request for 500 gets
    // up to 100.
    int limit = request->MessageLimit < s.max_messages ? request->MessageLimit : s.max_messages;
    std::string id = tev_subscription_id(soap);

    // Held from the lookup until the times are read, as the functions ending in _locked need it
    // and the subscription may be changed by other requests.
    std::unique_lock<std::mutex> lock(pull_points::store_mutex());
    std::shared_ptr<pull_point> p = id.empty() ? nullptr : pull_points::find_locked(id);
    if (!p)
        return unknown(soap);
    if (p->push) // its messages go to its consumer
        return tev_fault(soap, true, RESOURCE_UNKNOWN, "The subscription is no pull point");
    // Tried before any waiting, so a pull with a zero timeout still gets what is queued, and a
    // held pull that is run again picks up what woke it.
    auto messages = pull_points::take_locked(*p, limit);
    if (messages.empty()) {
        // Time already spent parked counts towards the timeout: of 60000 ms with 45000 parked,
        // 15000 remain. Without this each wake would start the full wait again.
        long remaining = long(timeout_ms) - wsd_parked_ms(soap);
        // Once the park has timed out or no time is left, the answer goes out without messages,
        // which is a normal result and not a fault.
        if (wsd_park_reason(soap) != WSD_PARK_TIMED_OUT && remaining > 0) {
            // Checked and parked under the store lock: an event queued
            // after this wakes the held pull.
            int r = wsd_park(soap, p->id.c_str(), int(remaining));
            if (r == WSD_PARKED)
                return r;
            // The answer cannot be held: wait in this worker instead.
            soap->error = SOAP_OK;
            soap->fault = NULL;
            if (!logged_worker_wait.exchange(true))
                g_message("PullMessages cannot be held by the host here; waiting pulls hold a worker");
            // The steady clock keeps the wait its proper length when the device's time is set
            // meanwhile.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(remaining);
            // The store lock is released while waiting, so events can be queued and the
            // subscription can be ended. The shared pointer keeps the object, with its condition
            // variable, alive even then.
            p->cv.wait_until(lock, deadline, [&] {
                return p->closed || !p->queue.empty();
            });
            // Looked at before the queue: a subscription that ended during the wait gives the
            // fault even if messages were left in it.
            if (p->closed)
                return unknown(soap);
            messages = pull_points::take_locked(*p, limit);
        }
    }
    // Read after the wait and still under the lock, so a renewal made while this pull was waiting
    // shows in the answer.
    response->CurrentTime = text(soap, format_utc(g_get_real_time()));
    response->TerminationTime = text(soap, format_utc(p->termination_us));
    // The messages have left the queue, so copying them into the answer need not hold up other
    // requests or new events.
    lock.unlock();
    response->__sizeNotificationMessage = int(messages.size());
    if (!messages.empty()) {
        response->__NotificationMessage =
            static_cast<char **>(xsoap_malloc0(soap, messages.size() * sizeof(char *)));
        for (size_t i = 0; i < messages.size(); i++)
            response->__NotificationMessage[i] = text(soap, *messages[i]);
    }
    return SOAP_OK;
}

int __tev2__SetSynchronizationPoint(struct soap *soap, struct _tev__SetSynchronizationPoint *,
                                    struct _tev__SetSynchronizationPointResponse *)
{
    if (!tev_request_allowed(soap, "tev:SetSynchronizationPoint"))
        return SOAP_FAULT;
    std::string id = tev_subscription_id(soap);
    // An empty id is caught first, so the store is not asked about a request that names no
    // subscription.
    if (id.empty() || pull_points::synchronize(id) != pull_status::OK)
        return unknown(soap);
    return SOAP_OK;
}

int __tev3__Renew(struct soap *soap, struct _wsnt__Renew *request, struct _wsnt__RenewResponse *response)
{
    if (!tev_request_allowed(soap, "wsnt:Renew"))
        return SOAP_FAULT;
    std::string id = tev_subscription_id(soap);
    gint64 now = g_get_real_time(), at = 0, lease = 0;
    // The time is checked before the subscription is looked up, so a bad time gets its own fault
    // even when the subscription is gone.
    if (!termination(request->TerminationTime, now, &at, &lease))
        return tev_fault(soap, true, "wsnt:UnacceptableTerminationTimeFault",
                         "The termination time is not a time or duration in the future", time_limits(now));
    if (id.empty() || pull_points::renew(id, at, lease) != pull_status::OK)
        return unknown(soap);
    // The time granted, which may be earlier than the one asked for when the longest lease cut it.
    response->TerminationTime = text(soap, format_utc(at));
    response->CurrentTime = text(soap, format_utc(now));
    return SOAP_OK;
}

int __tev3__Unsubscribe(struct soap *soap, struct _wsnt__Unsubscribe *, struct _wsnt__UnsubscribeResponse *)
{
    if (!tev_request_allowed(soap, "wsnt:Unsubscribe"))
        return SOAP_FAULT;
    std::string id = tev_subscription_id(soap);
    // Unsubscribing a second time gets the same fault as an unknown id when the store no longer
    // has the subscription.
    if (id.empty() || pull_points::unsubscribe(id) != pull_status::OK)
        return unknown(soap);
    return SOAP_OK;
}

// Checks what is cheap and specific to push first, then the common terms, and starts the push side
// only when the request has passed all of them.
int __tev4__Subscribe(struct soap *soap, struct _wsnt__Subscribe *request,
                      struct _wsnt__SubscribeResponse *response)
{
    if (!tev_request_allowed(soap, "wsnt:Subscribe"))
        return SOAP_FAULT;
    // g_strstrip works in place and returns the pointer it was given, so it gets a copy: the
    // request stays as it was, and the result can be freed with g_free. A missing address becomes
    // an empty string, left to consumer_acceptable to judge.
    gchar *address =
        g_strstrip(g_strdup(request->ConsumerReference.Address ? request->ConsumerReference.Address : ""));
    std::string consumer = address, why;
    g_free(address);
    // A setting of 0 turns push subscriptions off altogether, and the client is told so instead of
    // that the device is full.
    if (pull_points::settings().max_push_subscriptions == 0)
        return tev_fault(soap, false, "wsnt:SubscribeCreationFailedFault",
                         "This device makes no push subscriptions");
    if (!push::consumer_acceptable(consumer, &why))
        return tev_fault(soap, true, "wsnt:SubscribeCreationFailedFault", why.c_str());
    terms t;
    if (!read_terms(soap, request->Filter, request->__any, request->__size, request->InitialTerminationTime,
                    request->SubscriptionPolicy, &t))
        return SOAP_FAULT;
    // Before the subscription is created, so the push side is running when its first event is
    // queued. This is called for each Subscribe that gets here, so it has to bear being called
    // again.
    push::start();
    // The manager address without the id, because create is what chooses the id; the full address
    // is put together once it has returned.
    std::string id, manager = tev_base_address(soap) + "/" TEV_SUBSCRIPTION_PREFIX;
    subscription_owner owner = caller(soap);
    // The consumer address and the manager prefix go with the subscription, which makes it a push
    // one that PullMessages refuses.
    pull_status created = pull_points::create(std::move(t.filter), t.changed_only, t.at, t.lease, &id, owner,
                                              consumer, manager);
    if (created != pull_status::OK)
        return creation_failed(soap, created, owner, true);
    response->SubscriptionReference.Address = text(soap, manager + id);
    response->CurrentTime = text(soap, format_utc(t.now));
    response->TerminationTime = text(soap, format_utc(t.at));
    return SOAP_OK;
}
