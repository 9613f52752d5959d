// The snapshot image (snapshot.cpp), apart from the media service's
// bindings so that it can be drawn and checked on its own.
#ifndef MEDIA_SNAPSHOT_H
#define MEDIA_SNAPSHOT_H

#include "analytics.h"

#include <string>
#include <vector>

// A gray JPEG of the given size with a figure for each object (normalized
// coordinates), centred on its point; empty when libjpeg fails (out of
// memory).
std::string trt_snapshot_jpeg(int width, int height, const std::vector<analytics_object> &objects);

#endif
