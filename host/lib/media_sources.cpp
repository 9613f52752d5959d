// Which video source a video analytics configuration belongs to, read from
// the media configuration (platform/media_sources.h). Each call reads the
// configuration store, which reloads the file only when it changed.
#include "media_sources.h"

#include "wsd.h"

#include <glib.h>

extern "C" int ws_media_video_source(const char *analytics_token, char **source_configuration_token,
                                     char **source_token)
{
    if (!analytics_token)
        return 0;
    ws_conf *conf = ws_conf_get(WS_MEDIA_CONF_FILE);
    char *group = conf ? ws_conf_find_grp_by_token(conf, WS_MEDIA_ANALYTICS_FAMILY, analytics_token) : nullptr;
    if (!group)
        return 0;
    g_free(group);
    // The device has one video source with one configuration: every
    // profile holds it.
    if (source_configuration_token)
        *source_configuration_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_CONFIGURATION_TOKEN);
    if (source_token)
        *source_token = g_strdup(WS_MEDIA_DEFAULT_SOURCE_TOKEN);
    return 1;
}
