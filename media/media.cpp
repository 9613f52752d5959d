// The read-only media service subset as a module of wsd: its start
// (wsd_module_init, called by the host), registration, the request
// prologue, and the operations. The profiles are the media
// profiles both media services share (media_config.h): one per video
// analytics configuration of media.conf, each naming the video source
// configuration and the analytics configuration it holds; tokens are the
// configurations' own, the ones the analytics service accepts.
#include "media_service.h"

#include "configuration_answers.h"
#include "namespace_rows.h"
#include "wsd.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace {

using media_answers::alloc;
using media_answers::new_bool;


// Holds this service's own row, which service_namespace_table puts into the table used for
// requests and answers. The result is a constant with static storage: gSOAP keeps the pointer
// given to soap_set_namespaces and does not copy the rows, so the table has to outlive each
// request.
constexpr Namespace TRT_OWN_ROWS[] = {NS_TRT};
constexpr auto trt_namespaces = service_namespace_table(TRT_OWN_ROWS);

// Fills one capabilities record for two callers: GetServiceCapabilities, with the request's
// context, and serialize_capabilities, with a context of its own. What it allocates belongs to the
// context passed in, so the record must be used before that context is cleaned up.
void capabilities(struct soap *soap, trt__Capabilities *caps)
{
    caps->ProfileCapabilities = alloc<trt__ProfileCapabilities>(soap);
    // The limit equals the current number of profiles. The store builds one profile per video
    // analytics configuration, so three configurations in media.conf give 3 here, and none give 0.
    caps->ProfileCapabilities->MaximumNumberOfProfiles = alloc<int>(soap);
    *caps->ProfileCapabilities->MaximumNumberOfProfiles = static_cast<int>(media_profiles().size());
    // These optional attributes are pointers in the gSOAP records, and a null one is left out of
    // the answer. Allocating a false value states outright that the feature is absent.
    caps->StreamingCapabilities = alloc<trt__StreamingCapabilities>(soap);
    caps->StreamingCapabilities->RTPMulticast = new_bool(soap, false);
    caps->StreamingCapabilities->RTP_USCORETCP = new_bool(soap, false);
    caps->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = new_bool(soap, false);
    // Must agree with GetStreamUri, which answers every known profile with a not-supported fault.
    caps->StreamingCapabilities->NoRTSPStreaming = new_bool(soap, true);
    caps->SnapshotUri = new_bool(soap, true);
    caps->Rotation = new_bool(soap, false);
    caps->VideoSourceMode = new_bool(soap, false);
    caps->OSD = new_bool(soap, false);
}

// Runs outside any request, so it sets up a gSOAP context just to build and serialize the record.
// Registration hands this function to the host as a callback.
int serialize_capabilities(void)
{
    struct soap ctx;
    soap_init(&ctx);
    auto *caps = alloc<trt__Capabilities>(&ctx);
    capabilities(&ctx, caps);
    int result = wsd_serialize_capabilities("trt", TRT_NAMESPACE, caps, "trt:Capabilities",
                                            reinterpret_cast<wsd_serialize_fn>(soap_serialize_trt__Capabilities),
                                            reinterpret_cast<wsd_put_fn>(soap_put_trt__Capabilities));
    // The record lives in ctx, so serialization has to be finished by now. soap_end frees the data
    // allocated in the context, then soap_done closes the context itself; only the integer result
    // outlives them.
    soap_end(&ctx);
    soap_done(&ctx);
    return result;
}

// What the device's media configuration offers, logged once at start: the
// analytics service (which reads the same file) and this one serve nothing
// without a video analytics configuration, so that is a warning.
void log_configurations(void)
{
    std::vector<media_analytics_config> configs = media_analytics_configs();
    if (configs.empty()) {
        // The second %s picks the wording: an existing file "holds no video analytics
        // configuration", while an absent one "is missing (below the root setting), so no video
        // analytics configuration".
        g_warning("media: %s %s no video analytics configuration ([%s.N] groups with a token): no profile is "
                  "served and the analytics service refuses every rule request with ter:NoConfig",
                  WS_MEDIA_CONF_FILE,
                  ws_conf_get(WS_MEDIA_CONF_FILE) ? "holds" : "is missing (below the root setting), so",
                  WS_MEDIA_ANALYTICS_FAMILY);
        return;
    }
    // Joins the tokens for the log line. The separator is added only once the text is non-empty,
    // so tokens 1 and 2 give "1, 2" and a single token stands alone.
    std::string tokens;
    for (const media_analytics_config &c : configs)
        tokens += (tokens.empty() ? "" : ", ") + c.token;
    g_message("media: %zu video analytics configuration%s in %s (tokens %s)", configs.size(),
              configs.size() == 1 ? "" : "s", WS_MEDIA_CONF_FILE, tokens.c_str());
}

// The host calls this back after wsd_module_init has handed it over. A snapshot document that
// cannot be registered only costs a warning: the service itself is still registered, and that
// result alone decides the return value.
int register_service(void)
{
    log_configurations();
    if (!trt_snapshot_register())
        g_warning("media: the snapshot image could not be registered");
    return wsd_services_register_service(TRT_NAMESPACE, "onvif/media_service", "", serialize_capabilities, 2, 60,
                                         "media.conf");
}


// The encoder of the snapshot image. Clients (npm onvif) take a profile as
// usable only with a video encoder configuration; this one says JPEG at the
// source's size and streams nothing (multicast address 0.0.0.0, port 0).
tt__VideoEncoderConfiguration *encoder_configuration(struct soap *soap,
                                                     const std::vector<media_profile> &profiles)
{
    media_source source = media_video_source();
    auto *e = alloc<tt__VideoEncoderConfiguration>(soap);
    e->token = xsoap_strdup(soap, MEDIA_ENCODER_CONFIG_TOKEN);
    e->Name = xsoap_strdup(soap, "JPEG snapshot");
    // Counts the profiles whose video_encoder flag is set. With three profiles, one of which has
    // had its encoder removed by a client, this is 2.
    e->UseCount = media_answers::use_count(profiles, &media_profile::video_encoder);
    e->Encoding = tt__VideoEncoding__JPEG;
    e->Resolution = alloc<tt__VideoResolution>(soap);
    e->Resolution->Width = source.width;
    e->Resolution->Height = source.height;
    e->Quality = 1;
    e->RateControl = alloc<tt__VideoRateControl>(soap);
    e->RateControl->FrameRateLimit = 1;
    e->RateControl->EncodingInterval = 1;
    e->RateControl->BitrateLimit = 0;
    // The ONVIF schema requires Multicast and SessionTimeout in an encoder configuration, so both
    // are filled in although nothing is streamed. The port is not set here and keeps the zero of
    // the allocation.
    e->Multicast = alloc<tt__MulticastConfiguration>(soap);
    e->Multicast->Address = alloc<tt__IPAddress>(soap);
    e->Multicast->Address->Type = tt__IPType__IPv4;
    e->Multicast->Address->IPv4Address = xsoap_strdup(soap, "0.0.0.0");
    e->Multicast->TTL = 1;
    e->SessionTimeout = xsoap_strdup(soap, "PT0S");
    return e;
}

// Fills *p, which the caller has allocated, from one stored profile. The whole list is needed as
// well, because each configuration inside the answer carries a use count over all profiles;
// passing only this profile would make those counts wrong.
void profile(struct soap *soap, const media_profile &from, const std::vector<media_profile> &profiles,
             tt__Profile *p)
{
    p->token = xsoap_strdup(soap, from.token.c_str());
    p->Name = xsoap_strdup(soap, from.name.c_str());
    // In ONVIF a fixed profile is one that clients cannot delete, which fits profiles that exist
    // as long as their configuration is in media.conf.
    p->fixed = new_bool(soap, true);
    // A part the profile does not hold stays null and is left out of the answer. The analytics
    // token goes along so that the source tokens follow the host's mapping; an empty one selects
    // the default tokens.
    if (from.video_source)
        p->VideoSourceConfiguration = media_answers::source_configuration(soap, profiles, from.analytics);
    if (from.video_encoder)
        p->VideoEncoderConfiguration = encoder_configuration(soap, profiles);
    p->VideoAnalyticsConfiguration = media_answers::profile_analytics(soap, from, profiles);
}

// The profile of that token, or false with the fault set.
bool find_profile(struct soap *soap, const char *token, media_profile *out)
{
    // A null token, from a request without one, also counts as not found and ends in the same
    // fault. On false the caller has only to return SOAP_FAULT, as the fault is already set.
    if (media_profile_find(token, out))
        return true;
    soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:NoProfile", "The requested profile token does not exist");
    return false;
}

} // namespace

// Each operation calls this before it reads the request or touches the answer. The namespace table
// is set before the access check so that the refusal, too, is written with this service's
// prefixes.
bool trt_request_allowed(struct soap *soap, const char *access_name)
{
    soap_set_namespaces(soap, trt_namespaces.data());
    if (!wssecurity_uh_allowed_access(soap, access_name)) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    return true;
}

// Only hands over register_service; configurations are read and the service registered when the
// host calls that back. On failure *error receives a newly allocated GLib string for the caller to
// release.
extern "C" int wsd_module_init(char **error)
{
    if (wsd_services_register_init(register_service) == 0)
        return 0;
    *error = g_strdup("the host refused its registration callback");
    return -1;
}

// The table has to be in place before the request is parsed, since gSOAP matches element names
// against it while dispatching to the operations below.
extern "C" int wsd_module_serve(struct soap *soap)
{
    soap_set_namespaces(soap, trt_namespaces.data());
    return trt_serve_request(soap);
}

int __trt__GetServiceCapabilities(struct soap *soap, struct _trt__GetServiceCapabilities *,
                                  struct _trt__GetServiceCapabilitiesResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetServiceCapabilities"))
        return SOAP_FAULT;
    response->Capabilities = alloc<trt__Capabilities>(soap);
    capabilities(soap, response->Capabilities);
    return SOAP_OK;
}

int __trt__GetProfiles(struct soap *soap, struct _trt__GetProfiles *, struct _trt__GetProfilesResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetProfiles"))
        return SOAP_FAULT;
    // One copy of the list serves both the entries and their use counts, so an answer is
    // consistent in itself even if a client changes a profile meanwhile.
    std::vector<media_profile> profiles = media_profiles();
    // The extra element keeps the allocation from being zero bytes when there are no profiles. The
    // size set below is the true count, so the spare one is never sent.
    response->Profiles = alloc<tt__Profile>(soap, profiles.size() + 1);
    for (size_t i = 0; i < profiles.size(); i++)
        profile(soap, profiles[i], profiles, &response->Profiles[i]);
    response->__sizeProfiles = static_cast<int>(profiles.size());
    return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, struct _trt__GetProfile *request,
                      struct _trt__GetProfileResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetProfile"))
        return SOAP_FAULT;
    media_profile found;
    if (!find_profile(soap, request->ProfileToken, &found))
        return SOAP_FAULT;
    response->Profile = alloc<tt__Profile>(soap);
    // The full list is fetched again just for the use counts; the profile itself is the one found
    // above.
    profile(soap, found, media_profiles(), response->Profile);
    return SOAP_OK;
}

int __trt__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *,
                           struct _trt__GetVideoSourcesResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoSources"))
        return SOAP_FAULT;
    // The single source carries the default token, the same one that source_configuration names
    // when it has no host mapping to follow.
    media_source source = media_video_source();
    auto *s = alloc<tt__VideoSource>(soap);
    s->token = xsoap_strdup(soap, WS_MEDIA_DEFAULT_SOURCE_TOKEN);
    s->Framerate = source.framerate;
    s->Resolution = alloc<tt__VideoResolution>(soap);
    s->Resolution->Width = source.width;
    s->Resolution->Height = source.height;
    response->__sizeVideoSources = 1;
    response->VideoSources = s;
    return SOAP_OK;
}

int __trt__GetVideoSourceConfigurations(struct soap *soap, struct _trt__GetVideoSourceConfigurations *,
                                        struct _trt__GetVideoSourceConfigurationsResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoSourceConfigurations"))
        return SOAP_FAULT;
    response->__sizeConfigurations = 1;
    // No analytics token is passed, so the default configuration and source tokens are used.
    // UseCount still covers all profiles: if two of three hold the video source, it is 2.
    response->Configurations = media_answers::source_configuration(soap, media_profiles());
    return SOAP_OK;
}

namespace {

// Every video analytics configuration, with its rules, into *out and *size.
int all_analytics_configurations(struct soap *soap, tt__VideoAnalyticsConfiguration **out, int *size)
{
    // Shared by the full and the compatible listing, which differ only in the checks made
    // beforehand. Both lists are read once, so every entry is counted against the same profiles.
    std::vector<media_analytics_config> configs = media_analytics_configs();
    std::vector<media_profile> profiles = media_profiles();
    *out = alloc<tt__VideoAnalyticsConfiguration>(soap, configs.size() + 1);
    // Copies the record by value into the array. Its strings and rule list are shared with the
    // temporary record, not duplicated, which works because both belong to the same soap context.
    for (size_t i = 0; i < configs.size(); i++)
        (*out)[i] = *media_answers::analytics_configuration(soap, configs[i], profiles);
    *size = static_cast<int>(configs.size());
    return SOAP_OK;
}

} // namespace

int __trt__GetVideoAnalyticsConfigurations(struct soap *soap, struct _trt__GetVideoAnalyticsConfigurations *,
                                           struct _trt__GetVideoAnalyticsConfigurationsResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoAnalyticsConfigurations"))
        return SOAP_FAULT;
    return all_analytics_configurations(soap, &response->Configurations, &response->__sizeConfigurations);
}

// Every configuration analyses the one video source every profile names,
// so each may go with any profile.
int __trt__GetCompatibleVideoAnalyticsConfigurations(
    struct soap *soap, struct _trt__GetCompatibleVideoAnalyticsConfigurations *request,
    struct _trt__GetCompatibleVideoAnalyticsConfigurationsResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetCompatibleVideoAnalyticsConfigurations"))
        return SOAP_FAULT;
    // The profile is looked up only to refuse an unknown token; its contents do not narrow the
    // list.
    media_profile found;
    if (!find_profile(soap, request->ProfileToken, &found))
        return SOAP_FAULT;
    return all_analytics_configurations(soap, &response->Configurations, &response->__sizeConfigurations);
}

int __trt__GetVideoAnalyticsConfiguration(struct soap *soap, struct _trt__GetVideoAnalyticsConfiguration *request,
                                          struct _trt__GetVideoAnalyticsConfigurationResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoAnalyticsConfiguration"))
        return SOAP_FAULT;
    media_analytics_config config;
    // Unlike the profile lookups, this returns what the fault helper returns, so an unknown
    // configuration token is answered with the analytics service's own fault.
    if (!media_analytics_config_find(request->ConfigurationToken, &config))
        return soap_fault_analytics_service(soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
    response->Configuration = media_answers::analytics_configuration(soap, config, media_profiles());
    return SOAP_OK;
}

int __trt__GetSnapshotUri(struct soap *soap, struct _trt__GetSnapshotUri *request,
                          struct _trt__GetSnapshotUriResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetSnapshotUri"))
        return SOAP_FAULT;
    media_profile found;
    if (!find_profile(soap, request->ProfileToken, &found))
        return SOAP_FAULT;
    auto *uri = alloc<tt__MediaUri>(soap);
    // The profile's analytics configuration names the objects drawn.
    std::string path = TRT_SNAPSHOT_PATH;
    // A profile holding configuration 1 gets the path, "?" and the query for 1; a profile without
    // analytics gets the bare path. The address carries the configuration held at the time of this
    // request, so a client has to ask again after changing it.
    if (!found.analytics.empty())
        path += "?" + trt_snapshot_query(found.analytics);
    uri->Uri = wsd_request_url(soap, path.c_str());
    // Both flags false and a zero timeout are ONVIF's way of saying that the address does not
    // expire.
    uri->InvalidAfterConnect = false;
    uri->InvalidAfterReboot = false;
    uri->Timeout = xsoap_strdup(soap, "PT0S");
    response->MediaUri = uri;
    return SOAP_OK;
}

int __trt__GetStreamUri(struct soap *soap, struct _trt__GetStreamUri *request,
                        struct _trt__GetStreamUriResponse *)
{
    if (!trt_request_allowed(soap, "trt:GetStreamUri"))
        return SOAP_FAULT;
    // Checked before the refusal, so that an unknown token yields ter:NoProfile and only an
    // existing profile gets the not-supported fault. The response is never filled.
    media_profile found;
    if (!find_profile(soap, request->ProfileToken, &found))
        return SOAP_FAULT;
    return soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, "Streaming is not supported by this device");
}
