/* The video source's bounds read from the device's media configuration
 * (media_conf.h). */
#include "media_conf.h"
#include "glib_ptr.h"

#include "provider_error.h"

#include <memory>

namespace {

// Loads a key file and takes width and height from one group, each falling back on its own to the
// default already put in *out; x and y stay 0.
constexpr char SOURCE_GROUP[] = "WS.ONVIF.Media.VideoSource";
constexpr int MAX_SIDE = 16384;

int side(GKeyFile *kf, const char *key, int fallback)
{
    gchar *text = g_key_file_get_value(kf, SOURCE_GROUP, key, nullptr);
    gint64 v = 0;
    // The whole stripped text must be a number in range, so "1280px" or "0" gives the fallback.
    // g_strstrip works in place, so text is still the pointer to free.
    bool ok = text && g_ascii_string_to_signed(g_strstrip(text), 10, 1, MAX_SIDE, &v, nullptr);
    g_free(text);
    return ok ? int(v) : fallback;
}

} // namespace

bool read_video_bounds(const std::string &path, video_bounds *out, GError **error)
{
    *out = video_bounds();
    gkey_file_ptr kf(g_key_file_new());
    GError *err = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err)) {
        // Tested before err is freed; a missing file returns true with the defaults and leaves
        // *error unset.
        bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        if (!missing)
            g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_REFUSED, "%s: %s", path.c_str(),
                        err->message);
        g_error_free(err);
        return missing;
    }
    out->width = side(kf.get(), "width", out->width);
    out->height = side(kf.get(), "height", out->height);
    return true;
}
