// The media configurations as both media services answer with them: the
// video source configuration and a video analytics configuration with its
// rules, in the gSOAP records of the including service's bindings (both
// import bindings/media_configurations.h, so the records are the same).
// Included by media.cpp and media2.cpp after their bindings' header.
#ifndef MEDIA_CONFIGURATION_ANSWERS_H
#define MEDIA_CONFIGURATION_ANSWERS_H

#include "media_config.h"
#include "wsd.h"
#include "xml_escape.h"

#include <glib.h>

#include <string>

namespace media_answers {

template <typename T>
T *alloc(struct soap *soap, size_t n = 1)
{
    return static_cast<T *>(xsoap_malloc0(soap, n * sizeof(T)));
}

inline bool *new_bool(struct soap *soap, bool v)
{
    bool *b = alloc<bool>(soap);
    *b = v;
    return b;
}

// How many profiles hold a configuration.
inline int use_count(const std::vector<media_profile> &profiles, bool media_profile::*held)
{
    int n = 0;
    for (const auto &p : profiles)
        n += p.*held;
    return n;
}
inline int use_count(const std::vector<media_profile> &profiles, const std::string &analytics)
{
    int n = 0;
    for (const auto &p : profiles)
        n += p.analytics == analytics;
    return n;
}

// The video source configuration of a profile holding the analytics
// configuration of that token (the host's mapping, platform/media_sources.h);
// with none, the device's.
inline tt__VideoSourceConfiguration *source_configuration(struct soap *soap,
                                                          const std::vector<media_profile> &profiles,
                                                          const std::string &analytics_token = std::string())
{
    media_source source = media_video_source();
    char *config_token = nullptr, *source_token = nullptr;
    if (analytics_token.empty() ||
        !ws_media_video_source(analytics_token.c_str(), &config_token, &source_token)) {
        config_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN);
        source_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_TOKEN);
    }
    auto *c = alloc<tt__VideoSourceConfiguration>(soap);
    c->token = xsoap_strdup(soap, config_token);
    c->Name = xsoap_strdup(soap, "Video source configuration");
    c->UseCount = use_count(profiles, &media_profile::video_source);
    c->SourceToken = xsoap_strdup(soap, source_token);
    g_free(config_token);
    g_free(source_token);
    c->Bounds = alloc<tt__IntRectangle>(soap);
    c->Bounds->width = source.width;
    c->Bounds->height = source.height;
    return c;
}

inline std::string attribute_text(const std::string &text)
{
    return markup_escaped(text);
}

// The configuration with its rules as GetRules lists them.
inline tt__VideoAnalyticsConfiguration *analytics_configuration(struct soap *soap,
                                                                const media_analytics_config &config,
                                                                const std::vector<media_profile> &profiles)
{
    std::vector<media_rule> rules = media_rules(config.token);
    auto *c = alloc<tt__VideoAnalyticsConfiguration>(soap);
    c->token = xsoap_strdup(soap, config.token.c_str());
    c->Name = xsoap_strdup(soap, config.name.c_str());
    c->UseCount = use_count(profiles, config.token);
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

// The analytics configuration a profile holds, or null.
inline tt__VideoAnalyticsConfiguration *profile_analytics(struct soap *soap, const media_profile &p,
                                                          const std::vector<media_profile> &profiles)
{
    media_analytics_config config;
    if (p.analytics.empty() || !media_analytics_config_find(p.analytics.c_str(), &config))
        return nullptr;
    return analytics_configuration(soap, config, profiles);
}

} // namespace media_answers

#endif
