// The media configuration (media.conf, read through the host's configuration
// store): the video source's size and frame rate, how the snapshot is made,
// and the video analytics configurations in file order.
#include "media_config.h"
#include "glib_ptr.h"

#include "wsd.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace {

// Reads the media settings into plain structs, asking the configuration store again on each call.
// A missing key comes back as empty text, so readers treat missing and empty alike, and a value
// out of range leaves the struct's initial one standing. Only the snapshot reader reports what it
// rejected; the analytics lookup searches a list built for that call.
std::string conf_value(ws_conf *conf, const std::string &group, const char *key)
{
    gchar_ptr v(ws_conf_get_value(conf, group.c_str(), key));
    return v ? v.get() : "";
}

} // namespace

media_source media_video_source(void)
{
    media_source s;
    ws_conf *conf = ws_conf_get(WS_MEDIA_CONF_FILE);
    int w = atoi(conf_value(conf, WS_MEDIA_SOURCE_GROUP, "width").c_str());
    int h = atoi(conf_value(conf, WS_MEDIA_SOURCE_GROUP, "height").c_str());
    // Takes a dot as the decimal point whatever the locale; text that is no number gives 0, which
    // the range check below drops.
    double f = g_ascii_strtod(conf_value(conf, WS_MEDIA_SOURCE_GROUP, "framerate").c_str(), nullptr);
    if (w > 0 && w <= 16384)
        s.width = w;
    if (h > 0 && h <= 16384)
        s.height = h;
    if (f > 0 && f <= 1000)
        s.framerate = static_cast<float>(f);
    return s;
}

media_snapshot_settings media_snapshot_settings_read(std::string *problems)
{
    media_snapshot_settings s;
    // Must be empty before the first read, since the separator "; " is written only when a problem
    // is already there.
    problems->clear();
    ws_conf *conf = ws_conf_get(WS_MEDIA_CONF_FILE);
    auto read = [conf, problems](const char *key, int low, int high, int *value) {
        std::string text = conf_value(conf, MEDIA_SNAPSHOT_GROUP, key);
        char *end = nullptr;
        long v = strtol(text.c_str(), &end, 10);
        // The whole text must be the number: "12x" stops at the x and is reported, as is 300 for
        // objects (0 to 256). Empty text keeps the initial value silently.
        if (!text.empty() && !*end && v >= low && v <= high) {
            *value = int(v);
        } else if (!text.empty()) {
            // The value was not assigned on this path, so the last number printed is the one that
            // stays in effect.
            gchar *why = g_strdup_printf("%s[%s] %s=%s is not a whole number in %d..%d; %d is used",
                                         problems->empty() ? "" : "; ", MEDIA_SNAPSHOT_GROUP, key, text.c_str(),
                                         low, high, *value);
            *problems += why;
            g_free(why);
        }
    };
    read("interval_ms", 1, 60000, &s.interval_ms);
    read("objects", 0, 256, &s.objects);
    read("answer_ms", 1, 5000, &s.answer_ms);
    return s;
}

std::vector<media_analytics_config> media_analytics_configs(void)
{
    std::vector<media_analytics_config> list;
    ws_conf *conf = ws_conf_get(WS_MEDIA_CONF_FILE);
    char **tokens = ws_conf_get_tokens(conf, WS_MEDIA_ANALYTICS_FAMILY);
    for (char **t = tokens; t && *t; t++) {
        gchar_ptr group(ws_conf_find_grp_by_token(conf, WS_MEDIA_ANALYTICS_FAMILY, *t));
        std::string name = group ? conf_value(conf, group.get(), "name") : "";
        // An unnamed configuration is named after its token: token "2" gives "VideoAnalytics 2".
        list.push_back({*t, name.empty() ? std::string("VideoAnalytics ") + *t : name});
    }
    g_strfreev(tokens);
    return list;
}

bool media_analytics_config_find(const char *token, media_analytics_config *out)
{
    if (!token)
        return false;
    // The first match in file order wins and is copied out, as the list ends with the loop;
    // without a match *out is untouched.
    for (const auto &c : media_analytics_configs())
        if (c.token == token) {
            *out = c;
            return true;
        }
    return false;
}
