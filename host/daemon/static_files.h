// The daemon's web page: static files below a folder (the www_root
// setting), and the Origin check on requests that carry browser credentials.
#ifndef WSD_STATIC_FILES_H
#define WSD_STATIC_FILES_H

#include <string>
#include <utility>
#include <vector>

struct wsd_static_answer {
    int status = 404;
    std::string media_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a GET or HEAD of target (path and query as sent) from the
// files below www_root. Only a plain path of letters, digits, '-', '_', '.'
// and '/' is looked up, without "." or ".." segments or hidden names; "/" is index.html. The file found must lie below
// www_root once every symbolic link is resolved, and be a regular file.
// An empty www_root serves nothing (404).
wsd_static_answer wsd_static_file(const std::string &www_root, const std::string &target);

// The headers every static answer carries (security policy, no sniffing).
const std::vector<std::pair<std::string, std::string>> &wsd_static_headers();

// True when a request must be refused because it carries credentials a
// browser adds by itself (an Authorization header or a cookie) and its
// Origin header names another origin than the one it was sent to (Host).
// A request without Origin (not from a browser page) is never refused.
bool wsd_foreign_origin_with_credentials(const char *origin, const char *host, bool has_credentials);

#endif
