// The Media2 service subset as a module of wsd: its start (wsd_module_init,
// called by the host), registration, the request prologue and the
// operations. The profiles, and the configurations they
// hold, are those the media module shows too (media/media_config.h): a
// client adds and removes a profile's video source and analytics
// configurations here, and each change raises tns1:Media/ProfileChanged.
// Nothing is streamed: the streaming, encoder and metadata operations are
// not declared, so they answer ActionNotSupported, and the capabilities say
// so.
#include "tr2H.h"

#include "configuration_answers.h"
#include "media_config.h"
#include "namespace_rows.h"
#include "wsd.h"

#include <glib.h>

#include <cstring>

namespace {

using media_answers::alloc;
using media_answers::new_bool;

#define TR2_NAMESPACE "http://www.onvif.org/ver20/media/wsdl"
// Type names are matched with strcmp, so their case counts. The same constants spell the types in
// the capabilities and recognise them in requests, which keeps what is offered and what is
// accepted in step.
constexpr char TYPE_ALL[] = "All";
constexpr char TYPE_VIDEO_SOURCE[] = "VideoSource";
constexpr char TYPE_VIDEO_ENCODER[] = "VideoEncoder";
constexpr char TYPE_ANALYTICS[] = "Analytics";

// This service's own row, joined with the shared ones into one table. Each soap context that
// parses or answers a tr2 request is given that table first.
constexpr Namespace TR2_OWN_ROWS[] = {NS_TR2};
constexpr auto tr2_namespaces = service_namespace_table(TR2_OWN_ROWS);

// Fills the capabilities for both users: a GetServiceCapabilities answer and the text
// serialize_capabilities hands to the host. Everything is allocated in the given context, so the
// result lives only as long as that context's data.
void capabilities(struct soap *soap, tr2__Capabilities2 *caps)
{
    caps->ProfileCapabilities = alloc<tr2__ProfileCapabilities>(soap);
    caps->ProfileCapabilities->MaximumNumberOfProfiles = alloc<int>(soap);
    *caps->ProfileCapabilities->MaximumNumberOfProfiles = static_cast<int>(media_profiles().size());
    // The joined text, "VideoSource VideoEncoder Analytics", is a temporary that dies with this
    // statement, so the answer needs its own copy.
    caps->ProfileCapabilities->ConfigurationsSupported = xsoap_strdup(
        soap, (std::string(TYPE_VIDEO_SOURCE) + " " + TYPE_VIDEO_ENCODER + " " + TYPE_ANALYTICS).c_str());
    caps->StreamingCapabilities = alloc<tr2__StreamingCapabilities>(soap);
    tr2__StreamingCapabilities *s = caps->StreamingCapabilities;
    // The loop walks the addresses of the pointer members, so each gets its own bool. An explicit
    // false is written out, where a null pointer would leave the attribute out of the answer.
    for (bool **b : {&s->RTSPStreaming, &s->RTPMulticast, &s->RTP_USCORERTSP_USCORETCP, &s->NonAggregateControl,
                     &s->AutoStartMulticast, &s->SecureRTSPStreaming})
        *b = new_bool(soap, false);
    for (bool **b : {&caps->SnapshotUri, &caps->Rotation, &caps->VideoSourceMode, &caps->OSD,
                     &caps->TemporaryOSDText, &caps->Mask, &caps->SourceMask})
        *b = new_bool(soap, false);
}

// Runs outside any request, so it builds the capabilities in a context of its own and tears that
// down before returning.
int serialize_capabilities(void)
{
    struct soap ctx;
    soap_init(&ctx);
    auto *caps = alloc<tr2__Capabilities2>(&ctx);
    capabilities(&ctx, caps);
    // The casts switch off the compiler's type check: the serialize and put functions must both be
    // those of the type caps points to.
    int result = wsd_serialize_capabilities("tr2", TR2_NAMESPACE, caps, "tr2:Capabilities",
                                            reinterpret_cast<wsd_serialize_fn>(soap_serialize_tr2__Capabilities2),
                                            reinterpret_cast<wsd_put_fn>(soap_put_tr2__Capabilities2));
    // The order matters: soap_end frees the data allocated in the context, caps included, so it
    // comes after the serializing; soap_done then closes the context itself.
    soap_end(&ctx);
    soap_done(&ctx);
    return result;
}

// Called back by the host once wsd_module_init has handed it over. It passes
// serialize_capabilities on as a function, so the capabilities can be made afresh, with the number
// of profiles at that time.
int register_service(void)
{
    return wsd_services_register_service(TR2_NAMESPACE, "onvif/media2_service", "", serialize_capabilities, 2, 60,
                                         "media.conf");
}


// The first step of each operation. On false the fault is already set in soap, so the caller just
// returns SOAP_FAULT and must not touch the response.
bool request_allowed(struct soap *soap, const char *access_name)
{
    soap_set_namespaces(soap, tr2_namespaces.data());
    if (!wssecurity_uh_allowed_access(soap, access_name)) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    return true;
}

// Returns the fault's code, so an operation can return this call directly; find_profile drops the
// code, and its callers return SOAP_FAULT themselves.
int no_profile(struct soap *soap)
{
    return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:NoProfile",
                            "The requested profile token does not exist");
}

int no_config(struct soap *soap, const char *reason)
{
    return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:NoConfig", reason);
}

// The profile a token names; a fault (false) when there is none.
bool find_profile(struct soap *soap, const char *token, media_profile *out)
{
    if (media_profile_find(token, out))
        return true;
    no_profile(soap);
    return false;
}

// Configuration types named in a request (GetProfiles, RemoveConfiguration).
struct named_types {
    bool any = false; // some type was named
    bool video_source = false;
    bool video_encoder = false;
    bool analytics = false;
};

// Folds a list of type names into flags; repeats and order make no difference. For example,
// {"Analytics", "Metadata"} sets any and analytics, {"All"} sets all four flags, and n = 0 sets
// none.
named_types named(int n, const char *const *types)
{
    named_types w;
    for (int i = 0; i < n; i++) {
        const char *t = types[i] ? types[i] : "";
        // Set even for a null or unknown name: GetProfiles then answers with a configuration set
        // that holds nothing, rather than with no set.
        w.any = true;
        bool all = strcmp(t, TYPE_ALL) == 0;
        w.video_source = w.video_source || all || strcmp(t, TYPE_VIDEO_SOURCE) == 0;
        w.video_encoder = w.video_encoder || all || strcmp(t, TYPE_VIDEO_ENCODER) == 0;
        w.analytics = w.analytics || all || strcmp(t, TYPE_ANALYTICS) == 0;
    }
    return w;
}

// The snapshot encoder: JPEG at the source's size.
tt__VideoEncoder2Configuration *encoder_configuration(struct soap *soap,
                                                      const std::vector<media_profile> &profiles)
{
    media_source source = media_video_source();
    auto *e = alloc<tt__VideoEncoder2Configuration>(soap);
    // The token AddConfiguration requires for a VideoEncoder; a client can send back what it reads
    // here.
    e->token = xsoap_strdup(soap, MEDIA_ENCODER_CONFIG_TOKEN);
    e->Name = xsoap_strdup(soap, "JPEG snapshot");
    // The member pointer selects which flag of the profiles the count looks at.
    e->UseCount = media_answers::use_count(profiles, &media_profile::video_encoder);
    e->Encoding = xsoap_strdup(soap, "JPEG");
    e->Resolution = alloc<tt__VideoResolution2>(soap);
    e->Resolution->Width = source.width;
    e->Resolution->Height = source.height;
    e->Quality = 1;
    return e;
}

// Answers one profile p. The list profiles must be the full one, even when the client asked for a
// single profile, because the use counts inside the configurations are taken over it.
void media_profile_answer(struct soap *soap, const media_profile &p, const std::vector<media_profile> &profiles,
                          const named_types &w, tr2__MediaProfile *out)
{
    out->token = xsoap_strdup(soap, p.token.c_str());
    out->Name = xsoap_strdup(soap, p.name.c_str());
    out->fixed = new_bool(soap, true);
    if (!w.any)
        return; // no type asked for: no configuration information
    out->Configurations = alloc<tr2__ConfigurationSet>(soap);
    if (w.video_source && p.video_source)
        out->Configurations->VideoSource = media_answers::source_configuration(soap, profiles, p.analytics);
    if (w.video_encoder && p.video_encoder)
        out->Configurations->VideoEncoder = encoder_configuration(soap, profiles);
    // Not guarded by what p holds, unlike the two above: profile_analytics gets the whole profile
    // and deals with one that has no analytics configuration.
    if (w.analytics)
        out->Configurations->Analytics = media_answers::profile_analytics(soap, p, profiles);
}

// A profile's change: kept and announced, or the fault of a change that
// could not be kept (the profile then unchanged).
int apply(struct soap *soap, const std::string &token, const std::function<void(media_profile *)> &edit)
{
    // The edit is not run here but handed to media_profile_change, whose result decides the
    // answer. Only CHANGED raises the event: a request that alters nothing succeeds silently.
    switch (media_profile_change(token, edit)) {
    case media_profile_result::CHANGED:
        media_profile_changed_event(token);
        return SOAP_OK;
    case media_profile_result::UNCHANGED:
        return SOAP_OK;
    case media_profile_result::NO_PROFILE:
        return no_profile(soap);
    case media_profile_result::NOT_KEPT:
        break;
    }
    // Not an InvalidArgVal like the other faults: the request was acceptable, but the storing
    // failed.
    return soap_fault_onvif(soap, 0, "ter:Action", nullptr, "The profile could not be stored; it is unchanged");
}

} // namespace

// C linkage keeps the name unmangled, so the host can look it up. Returns 0 when started; on -1,
// error holds a GLib-allocated text.
extern "C" int wsd_module_init(char **error)
{
    media_profile_changed_describe();
    // This only leaves a callback with the host; the service itself is registered when the host
    // calls register_service.
    if (wsd_services_register_init(register_service) == 0)
        return 0;
    *error = g_strdup("the host refused its registration callback");
    return -1;
}

// Serves one request: tr2_serve_request parses it and calls the matching __tr2__ function below.
// The namespace table has to be in place before that, since parsing matches element names against
// it.
extern "C" int wsd_module_serve(struct soap *soap)
{
    soap_set_namespaces(soap, tr2_namespaces.data());
    return tr2_serve_request(soap);
}

int __tr2__GetServiceCapabilities(struct soap *soap, struct _tr2__GetServiceCapabilities *,
                                  struct _tr2__GetServiceCapabilitiesResponse *response)
{
    if (!request_allowed(soap, "tr2:GetServiceCapabilities"))
        return SOAP_FAULT;
    response->Capabilities = alloc<tr2__Capabilities2>(soap);
    capabilities(soap, response->Capabilities);
    return SOAP_OK;
}

// Lists all profiles, or the one named by Token. The types asked for decide which configurations
// each one shows, the same for all of them.
int __tr2__GetProfiles(struct soap *soap, struct _tr2__GetProfiles *request,
                       struct _tr2__GetProfilesResponse *response)
{
    if (!request_allowed(soap, "tr2:GetProfiles"))
        return SOAP_FAULT;
    std::vector<media_profile> profiles = media_profiles();
    // Pointers into profiles, which therefore must not grow or be reordered until the answers are
    // built.
    std::vector<const media_profile *> listed;
    for (const auto &p : profiles)
        if (!request->Token || p.token == request->Token)
            listed.push_back(&p);
    // An empty list is a fault only when a token was given; without one it is a valid answer with
    // no profiles.
    if (request->Token && listed.empty())
        return no_profile(soap);
    named_types w = named(request->__sizeType, request->Type);
    // One element more than needed, so the allocation is never for zero elements; __sizeProfiles
    // carries the true count. With no profiles, 1 is allocated and 0 reported.
    response->Profiles = alloc<tr2__MediaProfile>(soap, listed.size() + 1);
    for (size_t i = 0; i < listed.size(); i++)
        media_profile_answer(soap, *listed[i], profiles, w, &response->Profiles[i]);
    response->__sizeProfiles = static_cast<int>(listed.size());
    return SOAP_OK;
}

int __tr2__GetVideoSourceConfigurations(struct soap *soap, struct _tr2__GetVideoSourceConfigurations *request,
                                        struct _tr2__GetVideoSourceConfigurationsResponse *response)
{
    if (!request_allowed(soap, "tr2:GetVideoSourceConfigurations"))
        return SOAP_FAULT;
    media_profile p;
    // The profile is looked up only to reject an unknown token; p is not used further and does not
    // narrow the answer.
    if (request->ProfileToken && !find_profile(soap, request->ProfileToken, &p))
        return SOAP_FAULT;
    if (request->ConfigurationToken &&
        strcmp(request->ConfigurationToken, WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN) != 0)
        return no_config(soap, "The requested video source configuration does not exist");
    // The one video source configuration goes with every profile.
    response->__sizeConfigurations = 1;
    response->Configurations = media_answers::source_configuration(soap, media_profiles());
    return SOAP_OK;
}

int __tr2__GetAnalyticsConfigurations(struct soap *soap, struct _tr2__GetAnalyticsConfigurations *request,
                                      struct _tr2__GetAnalyticsConfigurationsResponse *response)
{
    if (!request_allowed(soap, "tr2:GetAnalyticsConfigurations"))
        return SOAP_FAULT;
    media_profile p;
    if (request->ProfileToken && !find_profile(soap, request->ProfileToken, &p))
        return SOAP_FAULT;
    std::vector<media_analytics_config> configs;
    if (request->ConfigurationToken) {
        media_analytics_config one;
        if (!media_analytics_config_find(request->ConfigurationToken, &one))
            return no_config(soap, "The requested analytics configuration does not exist");
        configs.push_back(one);
    } else {
        // Every configuration analyses the one video source: each goes with
        // every profile.
        configs = media_analytics_configs();
    }
    std::vector<media_profile> profiles = media_profiles();
    response->Configurations = alloc<tt__VideoAnalyticsConfiguration>(soap, configs.size() + 1);
    // The answer needs its elements side by side in one array, so each separately built
    // configuration is copied in. The copy is shallow: inner pointers still refer to data of the
    // same soap context.
    for (size_t i = 0; i < configs.size(); i++)
        response->Configurations[i] = *media_answers::analytics_configuration(soap, configs[i], profiles);
    response->__sizeConfigurations = static_cast<int>(configs.size());
    return SOAP_OK;
}

// Works in two phases: the loop checks each reference and only notes what to add, then a single
// apply makes the whole change. A bad reference anywhere in the list thus returns before anything
// is altered.
int __tr2__AddConfiguration(struct soap *soap, struct _tr2__AddConfiguration *request,
                            struct _tr2__AddConfigurationResponse *)
{
    if (!request_allowed(soap, "tr2:AddConfiguration"))
        return SOAP_FAULT;
    media_profile p;
    if (!find_profile(soap, request->ProfileToken, &p))
        return SOAP_FAULT;
    // Counts characters, not bytes: 64 two-byte letters make 128 bytes and still pass. The -1
    // means the text ends at its null byte.
    if (request->Name && g_utf8_strlen(request->Name, -1) > static_cast<glong>(MEDIA_MAX_NAME))
        return soap_fault_onvif(soap, 1, "ter:InvalidArgVal", nullptr,
                                "A profile name has at most 64 characters; the profile is unchanged");
    // Every configuration is checked before the profile changes.
    bool video_source = false, video_encoder = false;
    std::string analytics;
    for (int i = 0; i < request->__sizeConfiguration; i++) {
        const tr2__ConfigurationRef &ref = request->Configuration[i];
        const char *type = ref.Type ? ref.Type : "";
        const char *token = ref.Token ? ref.Token : "";
        media_analytics_config config;
        // Names no single configuration to add, so it is skipped whatever its token.
        if (strcmp(type, TYPE_ALL) == 0)
            continue;
        // The first three branches accept a known type only with a token that exists. The fourth
        // therefore sees known types with a wrong token, and the last sees unknown or absent
        // types. If Analytics appears twice, the later token wins.
        if (strcmp(type, TYPE_VIDEO_SOURCE) == 0 &&
            strcmp(token, WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN) == 0)
            video_source = true;
        else if (strcmp(type, TYPE_VIDEO_ENCODER) == 0 && strcmp(token, MEDIA_ENCODER_CONFIG_TOKEN) == 0)
            video_encoder = true;
        else if (strcmp(type, TYPE_ANALYTICS) == 0 && media_analytics_config_find(token, &config))
            analytics = config.token;
        else if (strcmp(type, TYPE_VIDEO_SOURCE) == 0 || strcmp(type, TYPE_VIDEO_ENCODER) == 0 ||
                 strcmp(type, TYPE_ANALYTICS) == 0)
            return no_config(soap, "The configuration does not exist; the profile is unchanged");
        else
            return no_config(soap, "The device has no configuration of that type; the profile is unchanged");
    }
    const char *name = request->Name;
    // The lambda refers to locals and to the request's text, so it may run only during this call
    // and must not be kept.
    return apply(soap, p.token, [&](media_profile *edited) {
        if (name)
            edited->name = name;
        // Adding never takes anything away: a flag already true stays true, and the analytics
        // token is replaced only when the request named one.
        edited->video_source = edited->video_source || video_source;
        edited->video_encoder = edited->video_encoder || video_encoder;
        if (!analytics.empty())
            edited->analytics = analytics;
    });
}

int __tr2__RemoveConfiguration(struct soap *soap, struct _tr2__RemoveConfiguration *request,
                               struct _tr2__RemoveConfigurationResponse *)
{
    if (!request_allowed(soap, "tr2:RemoveConfiguration"))
        return SOAP_FAULT;
    media_profile p;
    if (!find_profile(soap, request->ProfileToken, &p))
        return SOAP_FAULT;
    // Tokens are ignored, and so is a configuration the profile does not
    // hold (of a type the device has or not).
    std::vector<const char *> types;
    // The request holds type and token pairs, while named takes plain names, so the types are
    // gathered first. An absent type goes in as null, which named accepts.
    for (int i = 0; i < request->__sizeConfiguration; i++)
        types.push_back(request->Configuration[i].Type);
    named_types removed = named(static_cast<int>(types.size()), types.data());
    // A flag survives only if it was set and its type is not named: true with VideoSource removed
    // gives true && !true, so false. "All" clears all three, and an empty list leaves the profile
    // as it was.
    return apply(soap, p.token, [&](media_profile *edited) {
        edited->video_source = edited->video_source && !removed.video_source;
        edited->video_encoder = edited->video_encoder && !removed.video_encoder;
        if (removed.analytics)
            edited->analytics.clear();
    });
}
