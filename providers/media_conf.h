/* What the sample provider reads of the device's media configuration: the
 * Bounds of the video source, in whose pixels motion regions are given. */
#ifndef SAMPLE_MEDIA_CONF_H
#define SAMPLE_MEDIA_CONF_H

#include "geometry.h"

#include <glib.h>

#include <string>

/* Where the device keeps its media configuration. */
inline constexpr char DEFAULT_MEDIA_CONF[] = "/etc/ws/onvif/media/media.conf";

/* The video source's Bounds from the media configuration file: its
 * [WS.ONVIF.Media.VideoSource] group's width and height, read as the media
 * service reads them (a missing file, group or key, or a value outside 1 to
 * 16384, keeps the default size, 1280 x 720). Fails
 * (SAMPLE_PROVIDER_ERROR_REFUSED) only when the file exists and is not a
 * key file. */
bool read_video_bounds(const std::string &path, video_bounds *out, GError **error);

#endif
