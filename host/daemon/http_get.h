// HTTP GET of the documents services registered (a snapshot image).
#ifndef HOST_DAEMON_HTTP_GET_H
#define HOST_DAEMON_HTTP_GET_H

#include "soap_request.h"

#include <string>

struct soap;

// True when the request target (with or without a query) names a document.
bool wsd_http_get_served(const char *target);

// Answers a GET on the context serving it: 200 with the document, 401 when
// the caller may not have it (the request state asks for the challenge),
// 404 when there is none. A document made for each request carries an ETag
// of its bytes and Cache-Control no-cache, and is answered 304 without a
// body when if_none_match names that tag (a snapshot that did not change
// costs no transfer).
void wsd_http_get(struct soap *soap, const std::string &target, const std::string &if_none_match,
                  wsd_http_answer *answer);

#endif
