/* The media configuration's video sources, as every module names them: which
 * video source configuration (and video source) the media profile of a video
 * analytics configuration holds. The media services build their profiles
 * from it, the event service the Source of each rule event. */
#ifndef PLATFORM_MEDIA_SOURCES_H
#define PLATFORM_MEDIA_SOURCES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The media configuration file and its groups: one group of the family
 * WS_MEDIA_ANALYTICS_FAMILY per video analytics configuration (key `token`,
 * optional `name`), and the video source's size and frame rate in
 * WS_MEDIA_SOURCE_GROUP. */
#define WS_MEDIA_CONF_FILE "/etc/ws/onvif/media/media.conf"
#define WS_MEDIA_ANALYTICS_FAMILY "WS.ONVIF.Media.VideoAnalytics"
#define WS_MEDIA_SOURCE_GROUP "WS.ONVIF.Media.VideoSource"

/* The device's one video source and its one configuration, which every
 * profile holds. */
#define WS_MEDIA_DEFAULT_SOURCE_TOKEN "VideoSource_0"
#define WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN "VideoSourceConfig_0"

/* The video source configuration token and the video source token of the
 * profile holding the video analytics configuration `analytics_token`, each
 * released with g_free (either pointer may be NULL when not wanted).
 * Returns 0, setting nothing, when the media configuration has no such
 * analytics configuration; non-zero otherwise. */
int ws_media_video_source(const char *analytics_token, char **source_configuration_token, char **source_token);

#ifdef __cplusplus
}
#endif

#endif
