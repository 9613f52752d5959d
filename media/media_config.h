// What both media services (media/, media2/) read and change, in one place:
// the media configuration (media.conf: the video source and the video
// analytics configurations, whose tokens the analytics service accepts),
// the profiles as clients have set them (one store for both services, kept
// by the host across restarts), the rules of a configuration (from the
// analytics library's cache, what GetRules lists) and the profile change
// event. Plain records; the services turn them into their answers.
#ifndef MEDIA_MEDIA_CONFIG_H
#define MEDIA_MEDIA_CONFIG_H

#include "media_sources.h"

#include <functional>
#include <string>
#include <vector>

// media.conf, its groups and the video source tokens are the host's
// (platform/media_sources.h): the event service names the same.
// The encoder of the snapshot image (JPEG at the source's size; nothing is
// streamed).
inline constexpr char MEDIA_ENCODER_CONFIG_TOKEN[] = "JpegEncoderConfig_0";
inline constexpr char MEDIA_PROFILE_PREFIX[] = "profile_";
// The profiles' store, a text the host keeps (platform/wsd.h wsd_state_*).
inline constexpr char MEDIA_PROFILES_STATE[] = "media-profiles.state";
// ONVIF's longest tt:Name.
inline constexpr size_t MEDIA_MAX_NAME = 64;

// The video source every profile may name.
struct media_source {
    int width = 1280;
    int height = 720;
    float framerate = 25;
};
media_source media_video_source(void);

// How the snapshot image is made: media.conf's [MEDIA_SNAPSHOT_GROUP]
// group, each key within its range (else the default).
inline constexpr char MEDIA_SNAPSHOT_GROUP[] = "WS.ONVIF.Media.Snapshot";
struct media_snapshot_settings {
    int interval_ms = 100; // interval_ms, 1..60000: the least time between two images of one configuration
    int objects = 32;      // objects, 0..256: the most objects drawn (0: always the still frame)
    int answer_ms = 250;   // answer_ms, 1..5000: how long a provider may take to say where they are
};
// Values out of range are said in *problems ("" when none).
media_snapshot_settings media_snapshot_settings_read(std::string *problems);

// One video analytics configuration of media.conf.
struct media_analytics_config {
    std::string token;
    std::string name;
};
std::vector<media_analytics_config> media_analytics_configs(void);
// False when media.conf has no configuration of that token.
bool media_analytics_config_find(const char *token, media_analytics_config *out);

// A rule as the analytics service lists it.
struct media_rule {
    std::string name;
    std::string type;       // QName text, tt: prefix
    std::string parameters; // the Parameters content (namespace-complete XML)
};
// The rules of one configuration, by name; none for a token that is not a
// whole 32-bit number (it names no rules).
std::vector<media_rule> media_rules(const std::string &token);

// One media profile: one for each video analytics configuration (token
// "profile_" and the configuration's token), holding the video source
// configuration, the snapshot encoder and that analytics configuration
// until a client changes it.
struct media_profile {
    std::string token;
    std::string name;
    bool video_source = true;  // holds the video source configuration
    bool video_encoder = true; // holds the snapshot encoder configuration
    std::string analytics;     // token of the analytics configuration it holds; "" none
    bool operator==(const media_profile &o) const
    {
        return token == o.token && name == o.name && video_source == o.video_source &&
               video_encoder == o.video_encoder && analytics == o.analytics;
    }
};
// Every profile, in media.conf order, as clients have set them.
std::vector<media_profile> media_profiles(void);
// False when there is no profile of that token.
bool media_profile_find(const char *token, media_profile *out);

enum class media_profile_result { CHANGED, UNCHANGED, NO_PROFILE, NOT_KEPT };
// Changes one profile: edit gets the profile as it stands and changes it in
// place; the change is kept (and, with a state folder, on disk) before
// CHANGED is returned. Edits of the store never interleave. The caller has
// checked that what edit sets exists.
media_profile_result media_profile_change(const std::string &token,
                                          const std::function<void(media_profile *)> &edit);

// Raises tns1:Media/ProfileChanged for the profile through the event service.
void media_profile_changed_event(const std::string &token);
// Makes the event service offer that topic (GetEventProperties, filters).
void media_profile_changed_describe(void);

#endif
