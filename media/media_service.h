// The read-only media service subset: what its operation files share.
#ifndef MEDIA_MEDIA_SERVICE_H
#define MEDIA_MEDIA_SERVICE_H

#include "media_config.h"
#include "snapshot.h"
#include "trtH.h"

#include <string>

#define TRT_NAMESPACE "http://www.onvif.org/ver10/media/wsdl"
inline constexpr char TRT_SNAPSHOT_PATH[] = "onvif/media/snapshot.jpg";

// Registers the snapshot document with the host (snapshot_document.cpp);
// false when it could not.
bool trt_snapshot_register(void);
// The query of GetSnapshotUri's address for a profile holding the video
// analytics configuration of that token (its objects drawn).
std::string trt_snapshot_query(const std::string &configuration_token);

// Installs the namespace table and checks the caller's access; false with
// the not-authorized fault set.
bool trt_request_allowed(struct soap *soap, const char *access_name);

extern "C" int wsd_module_serve(struct soap *soap);

#endif
