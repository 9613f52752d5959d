// The document the host serves at TRT_SNAPSHOT_PATH (GetSnapshotUri's
// address): with the query "configuration=TOKEN", the frame with the objects
// the rule providers see in that video analytics configuration now; without
// a query, the still frame. A configuration whose providers see no objects
// (or offer no ListObjects) gets the still frame too.
//
// The work is bounded whatever the clients ask: one image per configuration
// is made at most once per interval_ms (media.conf, media_config.h), and the
// requests in between get that image; one request makes it while the others
// take the last one (or the still frame), so at most one image per
// configuration is being made at any time. The still frame is made once
// for each size of the video source.
// Any thread serving a GET runs it; `lock` guards what is kept, and is not
// held while the providers are asked or a configuration's image is drawn
// (only while the still frame is, once for each size).
#include "media_service.h"

#include "analytics.h"
#include "wsd.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct kept_image {
    gint64 made_us = 0;
    bool making = false;
    std::string jpeg;
};

// What an image is made with, read again for each request (media.conf may
// change while the daemon runs).
struct snapshot_view {
    media_snapshot_settings settings;
    media_source source;
    std::string still;
};

struct snapshot_state {
    std::mutex lock; // guards all of it
    snapshot_view view;
    std::string problems;                     // those last logged
    std::map<std::string, kept_image> images; // by configuration token, made with view
};

snapshot_state *snapshot = nullptr;

void *copy_out(const std::string &jpeg, size_t *length)
{
    *length = jpeg.size();
    return g_memdup2(jpeg.data(), jpeg.size());
}

// The view now: the settings and source of media.conf, and the still frame
// of that size (made again, and the kept images dropped, when it changed).
snapshot_view current_view(void)
{
    std::string problems;
    media_snapshot_settings settings = media_snapshot_settings_read(&problems);
    media_source source = media_video_source();
    std::lock_guard<std::mutex> guard(snapshot->lock);
    snapshot_state &s = *snapshot;
    if (problems != s.problems && !problems.empty())
        g_warning("media: %s %s", WS_MEDIA_CONF_FILE, problems.c_str());
    s.problems = problems;
    s.view.settings = settings;
    if (s.view.still.empty() || source.width != s.view.source.width || source.height != s.view.source.height) {
        s.view.source = source;
        s.view.still = trt_snapshot_jpeg(source.width, source.height, {});
        s.images.clear();
    }
    return s.view;
}

// The image of a configuration now: the kept one while it is fresh or
// another request is making the next one, else a new one.
std::string image_of(const media_analytics_config &config)
{
    snapshot_view view = current_view();
    snapshot_state &s = *snapshot;
    gint64 now = g_get_monotonic_time();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        kept_image &k = s.images[config.token];
        if (k.making ||
            (!k.jpeg.empty() && now - k.made_us < view.settings.interval_ms * G_GINT64_CONSTANT(1000)))
            return k.jpeg.empty() ? view.still : k.jpeg;
        k.making = true;
    }
    // A token that is no 32-bit number names no provider's configuration.
    char *end = nullptr;
    errno = 0;
    long token = strtol(config.token.c_str(), &end, 10);
    bool numeric = !config.token.empty() && !*end && errno == 0 && token >= G_MININT32 && token <= G_MAXINT32;
    std::string jpeg = view.still;
    if (numeric && view.settings.objects > 0) {
        GArray *objects = analytics_objects_of_token(gint32(token), guint(view.settings.objects),
                                                     view.settings.answer_ms);
        if (objects->len > 0) {
            std::vector<analytics_object> list(&g_array_index(objects, analytics_object, 0),
                                               &g_array_index(objects, analytics_object, 0) + objects->len);
            std::string drawn = trt_snapshot_jpeg(view.source.width, view.source.height, list);
            if (!drawn.empty())
                jpeg = std::move(drawn);
        }
        g_array_unref(objects);
    }
    std::lock_guard<std::mutex> guard(s.lock);
    kept_image &k = s.images[config.token];
    k.making = false;
    if (view.source.width == s.view.source.width && view.source.height == s.view.source.height) {
        k.made_us = g_get_monotonic_time();
        k.jpeg = jpeg;
    } // else the source changed meanwhile: the next request draws at its size
    return jpeg;
}

void *make_snapshot(const char *query, size_t *length, void *)
{
    if (!*query)
        return copy_out(current_view().still, length);
    static constexpr char KEY[] = "configuration=";
    if (strncmp(query, KEY, strlen(KEY)) != 0)
        return nullptr;
    gchar *token = g_uri_unescape_string(query + strlen(KEY), nullptr);
    media_analytics_config config;
    bool found = token && media_analytics_config_find(token, &config);
    g_free(token);
    return found ? copy_out(image_of(config), length) : nullptr;
}

} // namespace

bool trt_snapshot_register(void)
{
    if (!snapshot)
        snapshot = new snapshot_state; // lives as long as the process: the host may serve it until the end
    return !current_view().still.empty() &&
           wsd_http_register_get_made(TRT_SNAPSHOT_PATH, "image/jpeg", make_snapshot, nullptr,
                                      "trt:GetSnapshot") == 0;
}

std::string trt_snapshot_query(const std::string &configuration_token)
{
    // Tokens are tt:ReferenceToken texts: the few characters a query may not
    // hold as they are go out percent-encoded.
    gchar *escaped = g_uri_escape_string(configuration_token.c_str(), nullptr, FALSE);
    std::string q = std::string("configuration=") + escaped;
    g_free(escaped);
    return q;
}
