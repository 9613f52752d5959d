// The read-only media service subset as a module of wsd: registration, the
// request prologue, and the operations. One profile per video analytics
// configuration of media.conf, each naming the one video source
// configuration and its video analytics configuration; tokens are the
// configurations' own, the ones the analytics service accepts.
#include "media_service.h"

#include "namespace_rows.h"
#include "wsd.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr char PROFILE_PREFIX[] = "profile_";
constexpr char ENCODER_CONFIG_TOKEN[] = "JpegEncoderConfig_0";

constexpr Namespace TRT_OWN_ROWS[] = {NS_TRT};
constexpr auto trt_namespaces = service_namespace_table(TRT_OWN_ROWS);

template <typename T>
T *alloc(struct soap *soap, size_t n = 1)
{
    return static_cast<T *>(xsoap_malloc0(soap, n * sizeof(T)));
}

bool *new_bool(struct soap *soap, bool v)
{
    bool *b = alloc<bool>(soap);
    *b = v;
    return b;
}

struct conf_text_free {
    void operator()(char *p) const { g_free(p); }
};

std::string conf_value(ws_conf *conf, const std::string &group, const char *key)
{
    std::unique_ptr<char, conf_text_free> v(ws_conf_get_value(conf, group.c_str(), key));
    return v ? v.get() : "";
}

void capabilities(struct soap *soap, trt__Capabilities *caps)
{
    caps->ProfileCapabilities = alloc<trt__ProfileCapabilities>(soap);
    caps->ProfileCapabilities->MaximumNumberOfProfiles = alloc<int>(soap);
    *caps->ProfileCapabilities->MaximumNumberOfProfiles = static_cast<int>(trt_analytics_configs().size());
    caps->StreamingCapabilities = alloc<trt__StreamingCapabilities>(soap);
    caps->StreamingCapabilities->RTPMulticast = new_bool(soap, false);
    caps->StreamingCapabilities->RTP_USCORETCP = new_bool(soap, false);
    caps->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = new_bool(soap, false);
    caps->StreamingCapabilities->NoRTSPStreaming = new_bool(soap, true);
    caps->SnapshotUri = new_bool(soap, true);
    caps->Rotation = new_bool(soap, false);
    caps->VideoSourceMode = new_bool(soap, false);
    caps->OSD = new_bool(soap, false);
}

int serialize_capabilities(void)
{
    struct soap ctx;
    soap_init(&ctx);
    auto *caps = alloc<trt__Capabilities>(&ctx);
    capabilities(&ctx, caps);
    int result = wsd_serialize_capabilities("trt", TRT_NAMESPACE, caps, "trt:Capabilities",
                                            reinterpret_cast<wsd_serialize_fn>(soap_serialize_trt__Capabilities),
                                            reinterpret_cast<wsd_put_fn>(soap_put_trt__Capabilities));
    soap_end(&ctx);
    soap_done(&ctx);
    return result;
}

// What the device's media configuration offers, logged once at start: the
// analytics service (which reads the same file) and this one serve nothing
// without a video analytics configuration, so that is a warning.
void log_configurations(void)
{
    std::vector<trt_analytics_config> configs = trt_analytics_configs();
    if (configs.empty()) {
        g_warning("media: %s %s no video analytics configuration ([%s.N] groups with a token): no profile is "
                  "served and the analytics service refuses every rule request with ter:NoConfig",
                  TRT_MEDIA_CONF,
                  ws_conf_get(TRT_MEDIA_CONF) ? "holds" : "is missing (below the root setting), so",
                  TRT_ANALYTICS_FAMILY);
        return;
    }
    std::string tokens;
    for (const trt_analytics_config &c : configs)
        tokens += (tokens.empty() ? "" : ", ") + c.token;
    g_message("media: %zu video analytics configuration%s in %s (tokens %s)", configs.size(),
              configs.size() == 1 ? "" : "s", TRT_MEDIA_CONF, tokens.c_str());
}

int register_service(void)
{
    log_configurations();
    trt_source source = trt_video_source();
    std::string jpeg = trt_snapshot_jpeg(source.width, source.height);
    if (wsd_http_register_get(TRT_SNAPSHOT_PATH, "image/jpeg", jpeg.data(), jpeg.size(), "trt:GetSnapshot") != 0)
        g_warning("media: the snapshot image could not be registered");
    return wsd_services_register_service(TRT_NAMESPACE, "onvif/media_service", "", serialize_capabilities, 2, 60,
                                         "media.conf");
}

__attribute__((constructor)) void trt_module_init(void)
{
    wsd_services_register_init(register_service);
}

// The video source configuration of the profile of an analytics
// configuration (platform/media_sources.h); without one, the device's.
tt__VideoSourceConfiguration *source_configuration(struct soap *soap, const char *analytics_token = nullptr)
{
    trt_source source = trt_video_source();
    char *config_token = nullptr, *source_token = nullptr;
    if (!ws_media_video_source(analytics_token, &config_token, &source_token)) {
        config_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN);
        source_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_TOKEN);
    }
    auto *c = alloc<tt__VideoSourceConfiguration>(soap);
    c->token = xsoap_strdup(soap, config_token);
    c->Name = xsoap_strdup(soap, "Video source configuration");
    c->UseCount = static_cast<int>(trt_analytics_configs().size());
    c->SourceToken = xsoap_strdup(soap, source_token);
    g_free(config_token);
    g_free(source_token);
    c->Bounds = alloc<tt__IntRectangle>(soap);
    c->Bounds->width = source.width;
    c->Bounds->height = source.height;
    return c;
}

// The encoder of the snapshot image. Clients (npm onvif) take a profile as
// usable only with a video encoder configuration; this one says JPEG at the
// source's size and streams nothing (multicast address 0.0.0.0, port 0).
tt__VideoEncoderConfiguration *encoder_configuration(struct soap *soap)
{
    trt_source source = trt_video_source();
    auto *e = alloc<tt__VideoEncoderConfiguration>(soap);
    e->token = xsoap_strdup(soap, ENCODER_CONFIG_TOKEN);
    e->Name = xsoap_strdup(soap, "JPEG snapshot");
    e->UseCount = static_cast<int>(trt_analytics_configs().size());
    e->Encoding = tt__VideoEncoding__JPEG;
    e->Resolution = alloc<tt__VideoResolution>(soap);
    e->Resolution->Width = source.width;
    e->Resolution->Height = source.height;
    e->Quality = 1;
    e->RateControl = alloc<tt__VideoRateControl>(soap);
    e->RateControl->FrameRateLimit = 1;
    e->RateControl->EncodingInterval = 1;
    e->RateControl->BitrateLimit = 0;
    e->Multicast = alloc<tt__MulticastConfiguration>(soap);
    e->Multicast->Address = alloc<tt__IPAddress>(soap);
    e->Multicast->Address->Type = tt__IPType__IPv4;
    e->Multicast->Address->IPv4Address = xsoap_strdup(soap, "0.0.0.0");
    e->Multicast->TTL = 1;
    e->SessionTimeout = xsoap_strdup(soap, "PT0S");
    return e;
}

std::string attribute_text(const std::string &text)
{
    gchar *e = g_markup_escape_text(text.c_str(), -1);
    std::string s = e;
    g_free(e);
    return s;
}

// The configuration with its rules; null with a fault set when the rules
// cannot be asked for.
tt__VideoAnalyticsConfiguration *analytics_configuration(struct soap *soap, const trt_analytics_config &config)
{
    std::vector<trt_rule> rules;
    if (!trt_rules(config.token, &rules)) {
        soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, "The rules cannot be read from the rule providers");
        return nullptr;
    }
    auto *c = alloc<tt__VideoAnalyticsConfiguration>(soap);
    c->token = xsoap_strdup(soap, config.token.c_str());
    c->Name = xsoap_strdup(soap, config.name.c_str());
    c->UseCount = 1;
    c->AnalyticsEngineConfiguration = alloc<tt__AnalyticsEngineConfiguration>(soap);
    c->RuleEngineConfiguration = alloc<tt__RuleEngineConfiguration>(soap);
    c->RuleEngineConfiguration->__sizeRule = static_cast<int>(rules.size());
    c->RuleEngineConfiguration->__Rule = alloc<char *>(soap, rules.size() + 1);
    for (size_t i = 0; i < rules.size(); i++) {
        std::string xml = "<tt:Rule Name=\"" + attribute_text(rules[i].name) + "\" Type=\"" +
                          attribute_text(rules[i].type) + "\"><tt:Parameters>" + rules[i].parameters +
                          "</tt:Parameters></tt:Rule>";
        c->RuleEngineConfiguration->__Rule[i] = xsoap_strdup(soap, xml.c_str());
    }
    return c;
}

bool profile(struct soap *soap, const trt_analytics_config &config, tt__Profile *p)
{
    p->token = xsoap_strdup(soap, (PROFILE_PREFIX + config.token).c_str());
    p->Name = xsoap_strdup(soap, ("Profile " + config.name).c_str());
    p->fixed = new_bool(soap, true);
    p->VideoSourceConfiguration = source_configuration(soap, config.token.c_str());
    p->VideoEncoderConfiguration = encoder_configuration(soap);
    p->VideoAnalyticsConfiguration = analytics_configuration(soap, config);
    return p->VideoAnalyticsConfiguration != nullptr;
}

// The configuration a profile token names, or false with the fault set.
bool find_profile(struct soap *soap, const char *token, trt_analytics_config *out)
{
    if (token && g_str_has_prefix(token, PROFILE_PREFIX))
        for (const auto &c : trt_analytics_configs())
            if (c.token == token + strlen(PROFILE_PREFIX)) {
                *out = c;
                return true;
            }
    soap_fault_onvif(soap, 1, "ter:InvalidArgVal", "ter:NoProfile", "The requested profile token does not exist");
    return false;
}

} // namespace

trt_source trt_video_source(void)
{
    trt_source s;
    ws_conf *conf = ws_conf_get(TRT_MEDIA_CONF);
    int w = atoi(conf_value(conf, TRT_SOURCE_GROUP, "width").c_str());
    int h = atoi(conf_value(conf, TRT_SOURCE_GROUP, "height").c_str());
    double f = g_ascii_strtod(conf_value(conf, TRT_SOURCE_GROUP, "framerate").c_str(), nullptr);
    if (w > 0 && w <= 16384)
        s.width = w;
    if (h > 0 && h <= 16384)
        s.height = h;
    if (f > 0 && f <= 1000)
        s.framerate = static_cast<float>(f);
    return s;
}

std::vector<trt_analytics_config> trt_analytics_configs(void)
{
    std::vector<trt_analytics_config> list;
    ws_conf *conf = ws_conf_get(TRT_MEDIA_CONF);
    char **tokens = ws_conf_get_tokens(conf, TRT_ANALYTICS_FAMILY);
    for (char **t = tokens; t && *t; t++) {
        std::unique_ptr<char, conf_text_free> group(ws_conf_find_grp_by_token(conf, TRT_ANALYTICS_FAMILY, *t));
        std::string name = group ? conf_value(conf, group.get(), "name") : "";
        list.push_back({*t, name.empty() ? std::string("VideoAnalytics ") + *t : name});
    }
    g_strfreev(tokens);
    return list;
}

bool trt_request_allowed(struct soap *soap, const char *access_name)
{
    soap_set_namespaces(soap, trt_namespaces.data());
    if (!wssecurity_uh_allowed_access(soap, access_name)) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        return false;
    }
    return true;
}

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
    std::vector<trt_analytics_config> configs = trt_analytics_configs();
    response->Profiles = alloc<tt__Profile>(soap, configs.size() + 1);
    for (size_t i = 0; i < configs.size(); i++)
        if (!profile(soap, configs[i], &response->Profiles[i]))
            return SOAP_FAULT;
    response->__sizeProfiles = static_cast<int>(configs.size());
    return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, struct _trt__GetProfile *request,
                      struct _trt__GetProfileResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetProfile"))
        return SOAP_FAULT;
    trt_analytics_config config;
    if (!find_profile(soap, request->ProfileToken, &config))
        return SOAP_FAULT;
    response->Profile = alloc<tt__Profile>(soap);
    return profile(soap, config, response->Profile) ? SOAP_OK : SOAP_FAULT;
}

int __trt__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *,
                           struct _trt__GetVideoSourcesResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoSources"))
        return SOAP_FAULT;
    trt_source source = trt_video_source();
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
    response->Configurations = source_configuration(soap);
    return SOAP_OK;
}

namespace {

// Every video analytics configuration, with its rules, into *out and *size.
int all_analytics_configurations(struct soap *soap, tt__VideoAnalyticsConfiguration **out, int *size)
{
    std::vector<trt_analytics_config> configs = trt_analytics_configs();
    *out = alloc<tt__VideoAnalyticsConfiguration>(soap, configs.size() + 1);
    for (size_t i = 0; i < configs.size(); i++) {
        tt__VideoAnalyticsConfiguration *c = analytics_configuration(soap, configs[i]);
        if (!c)
            return SOAP_FAULT;
        (*out)[i] = *c;
    }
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
    trt_analytics_config config;
    if (!find_profile(soap, request->ProfileToken, &config))
        return SOAP_FAULT;
    return all_analytics_configurations(soap, &response->Configurations, &response->__sizeConfigurations);
}

int __trt__GetVideoAnalyticsConfiguration(struct soap *soap, struct _trt__GetVideoAnalyticsConfiguration *request,
                                          struct _trt__GetVideoAnalyticsConfigurationResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetVideoAnalyticsConfiguration"))
        return SOAP_FAULT;
    for (const auto &c : trt_analytics_configs())
        if (request->ConfigurationToken && c.token == request->ConfigurationToken) {
            response->Configuration = analytics_configuration(soap, c);
            return response->Configuration ? SOAP_OK : SOAP_FAULT;
        }
    return soap_fault_analytics_service(soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
}

int __trt__GetSnapshotUri(struct soap *soap, struct _trt__GetSnapshotUri *request,
                          struct _trt__GetSnapshotUriResponse *response)
{
    if (!trt_request_allowed(soap, "trt:GetSnapshotUri"))
        return SOAP_FAULT;
    trt_analytics_config config;
    if (!find_profile(soap, request->ProfileToken, &config))
        return SOAP_FAULT;
    auto *uri = alloc<tt__MediaUri>(soap);
    uri->Uri = wsd_request_url(soap, TRT_SNAPSHOT_PATH);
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
    trt_analytics_config config;
    if (!find_profile(soap, request->ProfileToken, &config))
        return SOAP_FAULT;
    return soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, "Streaming is not supported by this device");
}
