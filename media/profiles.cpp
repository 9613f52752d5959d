// The media profiles both media services read and change: one per video
// analytics configuration, as media.conf gives them, with what clients
// changed (name, video source, encoder, analytics configuration) kept by the host as
// the text MEDIA_PROFILES_STATE (a key file, one group per changed profile;
// groups of profiles media.conf no longer has are dropped at the next
// change). A change is read, made and written under the host's state lock,
// so changes from both services never interleave. Any module thread.
#include "media_config.h"
#include "glib_ptr.h"

#include "analytics_events.h"
#include "onvif_names.h"
#include "wsd.h"

#include <glib.h>

#include <memory>

namespace {

constexpr char TOPIC[] = "tns1:Media/ProfileChanged";

gkey_file_ptr parse(const char *text)
{
    gkey_file_ptr kf(g_key_file_new());
    if (text && !g_key_file_load_from_data(kf.get(), text, -1, G_KEY_FILE_NONE, nullptr))
        g_warning("media: the kept profiles (%s) cannot be read; the profiles are as media.conf gives them",
                  MEDIA_PROFILES_STATE);
    return kf;
}

std::string text_of(GKeyFile *kf, const char *group, const char *key, const std::string &fallback)
{
    gchar *v = g_key_file_get_string(kf, group, key, nullptr);
    std::string s = v ? v : fallback;
    g_free(v);
    return s;
}

// The profiles of the configurations, with the changes kf holds.
std::vector<media_profile> build(const std::vector<media_analytics_config> &configs, GKeyFile *kf)
{
    std::vector<media_profile> list;
    for (const auto &c : configs) {
        media_profile p;
        p.token = MEDIA_PROFILE_PREFIX + c.token;
        p.name = "Profile " + c.name;
        p.analytics = c.token;
        const char *g = p.token.c_str();
        if (g_key_file_has_group(kf, g)) {
            p.name = text_of(kf, g, "name", p.name);
            p.video_source = text_of(kf, g, "video_source", "true") == "true";
            p.video_encoder = text_of(kf, g, "video_encoder", "true") == "true";
            p.analytics = text_of(kf, g, "analytics", p.analytics);
            media_analytics_config held;
            if (!p.analytics.empty() && !media_analytics_config_find(p.analytics.c_str(), &held))
                p.analytics.clear(); // no longer in media.conf
        }
        list.push_back(std::move(p));
    }
    return list;
}

struct change_call {
    std::string token;
    const std::function<void(media_profile *)> *edit;
    media_profile_result result = media_profile_result::NO_PROFILE;
};

char *change_text(const char *current, void *user_data)
{
    auto *call = static_cast<change_call *>(user_data);
    gkey_file_ptr kf = parse(current);
    std::vector<media_profile> profiles = build(media_analytics_configs(), kf.get());
    gkey_file_ptr next(g_key_file_new());
    bool found = false;
    for (media_profile &p : profiles) {
        const char *g = p.token.c_str();
        if (p.token == call->token) {
            found = true;
            media_profile before = p;
            (*call->edit)(&p);
            call->result = p == before ? media_profile_result::UNCHANGED : media_profile_result::CHANGED;
        } else if (!g_key_file_has_group(kf.get(), g)) {
            continue; // as media.conf gives it
        }
        g_key_file_set_string(next.get(), g, "name", p.name.c_str());
        g_key_file_set_string(next.get(), g, "video_source", p.video_source ? "true" : "false");
        g_key_file_set_string(next.get(), g, "video_encoder", p.video_encoder ? "true" : "false");
        g_key_file_set_string(next.get(), g, "analytics", p.analytics.c_str());
    }
    if (!found || call->result != media_profile_result::CHANGED)
        return nullptr;
    return g_key_file_to_data(next.get(), nullptr, nullptr);
}

} // namespace

std::vector<media_profile> media_profiles(void)
{
    gchar *text = wsd_state_text(MEDIA_PROFILES_STATE);
    gkey_file_ptr kf = parse(text);
    g_free(text);
    return build(media_analytics_configs(), kf.get());
}

bool media_profile_find(const char *token, media_profile *out)
{
    if (!token)
        return false;
    for (media_profile &p : media_profiles())
        if (p.token == token) {
            *out = std::move(p);
            return true;
        }
    return false;
}

media_profile_result media_profile_change(const std::string &token,
                                          const std::function<void(media_profile *)> &edit)
{
    change_call call{token, &edit};
    if (wsd_state_change(MEDIA_PROFILES_STATE, change_text, &call) != 0)
        return media_profile_result::NOT_KEPT;
    return call.result;
}

void media_profile_changed_describe(void)
{
    std::string description =
        std::string("<tt:RuleDescription xmlns:tt=\"" TT_NAMESPACE "\""
                    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" Name=\"") +
        TOPIC + "\"><tt:Parameters/><tt:Messages IsProperty=\"false\"><tt:Source>" +
        "<tt:SimpleItemDescription Name=\"Token\" Type=\"tt:ReferenceToken\"/></tt:Source>" + "<tt:ParentTopic>" +
        TOPIC + "</tt:ParentTopic></tt:Messages></tt:RuleDescription>";
    analytics_events_describe(description.c_str());
}

void media_profile_changed_event(const std::string &token)
{
    analytics_event_item source = {"Token", token.c_str()};
    analytics_event ev = {};
    ev.rule = "";
    ev.topic = TOPIC;
    ev.utc_us = g_get_real_time();
    ev.operation = "";
    ev.provider = "media";
    ev.n_source = 1;
    ev.source = &source;
    analytics_events_publish(&ev);
}
