// The event service module: its start and stop (wsd_module_init and
// wsd_module_destroy, called by the host), registration, the namespace
// table, the request prologue, the faults, and the hand-over of rule events
// from the analytics library to the pull points and the event brokers.
#include "broker_store.h"
#include "events_service.h"
#include "event_times.h"
#include "mqtt_publisher.h"

#include "analytics.h"
#include "analytics_events.h"
#include "media_sources.h"
#include "namespace_rows.h"
#include "push.h"
#include "wsd.h"
#include "wsd_park.h"
#include "xml_escape.h"

#include <cstring>

namespace {

constexpr Namespace TEV_OWN_ROWS[] = {NS_TNS1, NS_TEV, NS_WSNT, NS_WSTOP, NS_WSRFBF, NS_WSRFR};
constexpr auto tev_namespaces_table = service_namespace_table(TEV_OWN_ROWS);

unsigned library_subscription = 0;

// The event brokers' configurations, kept by the host in its state folder.
constexpr char BROKERS_STATE[] = "event-brokers";

char *kept_brokers()
{
    return wsd_state_text(BROKERS_STATE);
}

bool keep_brokers(const std::string &text)
{
    auto replace = [](const char *, void *next) {
        return g_strdup(static_cast<const std::string *>(next)->c_str());
    };
    return wsd_state_change(BROKERS_STATE, replace, const_cast<std::string *>(&text)) == 0;
}

// The video source items a provider leaves empty (docs/provider-dbus.md),
// from the media configuration's profile of the event's configuration.
void fill_video_source(event_record *e)
{
    char *config = nullptr, *source = nullptr;
    bool looked_up = false;
    for (event_item &i : e->source) {
        if (!i.value.empty() || (i.name != "VideoSourceConfigurationToken" && i.name != "VideoSource"))
            continue;
        if (!looked_up)
            ws_media_video_source(std::to_string(e->token).c_str(), &config, &source);
        looked_up = true;
        const char *value = i.name == "VideoSource" ? source : config;
        if (value)
            i.value = value;
    }
    g_free(config);
    g_free(source);
}

// Every rule event reaches every kind of consumer from here, completed
// first: the pull points and push subscriptions (one store, whose answer is
// the event with its property operation settled), then any consumer added
// after them.
void on_rule_event(const analytics_event *ev, void *)
{
    event_record e;
    e.token = ev->token;
    e.rule = ev->rule;
    e.topic = ev->topic;
    e.operation = ev->operation;
    e.utc_us = ev->utc_us;
    for (size_t i = 0; i < ev->n_source; i++)
        e.source.push_back({ev->source[i].name, ev->source[i].value});
    for (size_t i = 0; i < ev->n_key; i++)
        e.key.push_back({ev->key[i].name, ev->key[i].value});
    for (size_t i = 0; i < ev->n_data; i++)
        e.data.push_back({ev->data[i].name, ev->data[i].value});
    fill_video_source(&e);
    e = pull_points::event_in(std::move(e));
    mqtt_publisher::event_in(e);
}

int register_service()
{
    int r = wsd_services_register_service(TEV_NAMESPACE, "onvif/event_service", "", tev_serialize_capabilities,
                                          24, 12, "");
    if (r == 0)
        r = wsd_services_register_path_prefix(TEV_SUBSCRIPTION_PREFIX);
    // Subscribe is a WS-BaseNotification element sent to the service's address.
    if (r == 0)
        r = wsd_services_register_namespace(NS_WSNT.ns);
    return r;
}

} // namespace

extern "C" void wsd_module_destroy(void)
{
    analytics_events_unsubscribe(library_subscription);
    library_subscription = 0;
    push::stop();
    pull_points::wake = nullptr;
    pull_points::clear();
    broker_store::changed = nullptr;
    mqtt_publisher::stop();
}

extern "C" int wsd_module_init(char **error)
{
    pull_points::configure(pull_settings_from_environment());
    std::string push_error;
    if (!push::configure(push_settings_from_environment(), &push_error))
        g_warning("ignoring EVENTS_PUSH_NETWORKS: %s", push_error.c_str());
    pull_points::wake = wsd_wake;
    mqtt_publisher::start(publisher_settings_from_environment());
    broker_store::changed = mqtt_publisher::set_brokers;
    broker_store::open(broker_settings_from_environment(), {kept_brokers, keep_brokers});
    const char *failed = nullptr;
    if (wsd_services_register_init(register_service) != 0)
        failed = "the host refused its registration callback";
    else if (!analytics_init_dbus())
        failed = "the analytics library's D-Bus client did not start";
    else if (!(library_subscription = analytics_events_subscribe(on_rule_event, nullptr)))
        failed = "the analytics library refused its rule event subscription";
    if (!failed)
        return 0;
    wsd_module_destroy();
    *error = g_strdup(failed);
    return -1;
}

int set_tev_namespaces(struct soap *soap)
{
    return soap_set_namespaces(soap, tev_namespaces_table.data());
}

// On false the fault is already set, so the caller just returns. The namespaces go in first
// because the fault is written with them.
bool tev_request_allowed(struct soap *soap, const char *access_name)
{
    set_tev_namespaces(soap);
    if (wssecurity_uh_allowed_access(soap, access_name) == 0) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    return true;
}

std::string tev_base_address(struct soap *soap)
{
    const char *base = wsd_request_base_address(soap);
    return base ? base : "http://127.0.0.1:80";
}

// With the prefix followed by "7?x=1" the result is "7". A foreign path and a bare prefix both
// give an empty string.
std::string tev_subscription_id(struct soap *soap)
{
    const char *p = soap->path;
    while (*p == '/')
        p++;
    std::string path(p);
    path = path.substr(0, path.find('?'));
    if (!g_str_has_prefix(path.c_str(), TEV_SUBSCRIPTION_PREFIX))
        return {};
    return path.substr(strlen(TEV_SUBSCRIPTION_PREFIX));
}

int tev_fault(struct soap *soap, bool sender, const char *element, const char *reason, const std::string &extra)
{
    set_tev_namespaces(soap);
    std::string detail = std::string("<") + element + "><wsrfbf:Timestamp>" + format_utc(g_get_real_time()) +
                         "</wsrfbf:Timestamp><wsrfbf:Description>" + markup_escaped(reason) +
                         "</wsrfbf:Description>" + extra + "</" + element + ">";
    return soap_fault_with_detail(soap, sender, element, reason, detail.c_str());
}

extern "C" int wsd_module_serve(struct soap *soap)
{
    set_tev_namespaces(soap);
    return tev_serve_request(soap);
}
