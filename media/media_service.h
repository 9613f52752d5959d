// The read-only media service subset: what its operation files share.
#ifndef MEDIA_MEDIA_SERVICE_H
#define MEDIA_MEDIA_SERVICE_H

#include "media_sources.h"
#include "trtH.h"

#include <string>
#include <vector>

#define TRT_NAMESPACE "http://www.onvif.org/ver10/media/wsdl"
// Where the video analytics configurations are (the analytics service reads
// the same file, so the tokens are the ones it accepts).
inline constexpr char TRT_MEDIA_CONF[] = WS_MEDIA_CONF_FILE;
inline constexpr char TRT_ANALYTICS_FAMILY[] = WS_MEDIA_ANALYTICS_FAMILY;
inline constexpr char TRT_SOURCE_GROUP[] = WS_MEDIA_SOURCE_GROUP;
inline constexpr char TRT_SNAPSHOT_PATH[] = "onvif/media/snapshot.jpg";

// The video source every profile names.
struct trt_source {
    int width = 1280;
    int height = 720;
    float framerate = 25;
};
trt_source trt_video_source(void);

// One video analytics configuration of media.conf.
struct trt_analytics_config {
    std::string token;
    std::string name;
};
std::vector<trt_analytics_config> trt_analytics_configs(void);

// A rule as the analytics service lists it.
struct trt_rule {
    std::string name;
    std::string type;       // QName text, tt: prefix
    std::string parameters; // the Parameters content (namespace-complete XML)
};
// The rules of one configuration, from the rule providers; false (logged)
// when they cannot be asked.
bool trt_rules(const std::string &token, std::vector<trt_rule> *rules);

// A gray JPEG image of the given size.
std::string trt_snapshot_jpeg(int width, int height);

// Installs the namespace table and checks the caller's access; false with
// the not-authorized fault set.
bool trt_request_allowed(struct soap *soap, const char *access_name);

extern "C" int wsd_module_serve(struct soap *soap);

#endif
