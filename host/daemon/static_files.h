// The daemon's web page: static files below a folder (the www_root
// setting) with their validators and compressed form, and the Origin check
// on requests that carry browser credentials.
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

// What of a GET or HEAD request the answer depends on besides its target:
// the If-None-Match and Accept-Encoding headers (null when absent).
struct wsd_static_request {
    const char *if_none_match = nullptr;
    const char *accept_encoding = nullptr;
};

// The answer to a GET or HEAD of target (path and query as sent) from the
// files below www_root. Only a plain path of letters, digits, '-', '_', '.'
// and '/' is looked up, without "." or ".." segments or hidden names; "/" is
// index.html. The file found must lie below www_root once every symbolic
// link is resolved, and be a regular file. An empty www_root serves nothing
// (404). A file found carries an ETag (of its content and encoding) and
// Last-Modified; one whose ETag the request names is answered 304 without
// a body. A text file larger than WSD_STATIC_GZIP_MIN_BYTES goes out
// gzip-compressed to a client that accepts gzip.
wsd_static_answer wsd_static_file(const std::string &www_root, const std::string &target,
                                  const wsd_static_request &request = {});

// Files up to this size go out as they are: compressing them saves less
// than a packet.
constexpr size_t WSD_STATIC_GZIP_MIN_BYTES = 1400;

// True when an If-None-Match value (null when absent) names etag (weakly: a
// W/ prefix on either side is ignored) or is "*".
bool wsd_etag_matches(const char *value, const std::string &etag);

// The headers every static answer carries (security policy, no sniffing).
const std::vector<std::pair<std::string, std::string>> &wsd_static_headers();

// True when a request must be refused because it carries credentials a
// browser adds by itself (an Authorization header or a cookie) and its
// Origin header names another origin than the one it was sent to (Host).
// A request without Origin (not from a browser page) is never refused.
bool wsd_foreign_origin_with_credentials(const char *origin, const char *host, bool has_credentials);

#endif
