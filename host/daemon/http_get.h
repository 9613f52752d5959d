// HTTP GET of the documents services registered (a snapshot image).
#ifndef HOST_DAEMON_HTTP_GET_H
#define HOST_DAEMON_HTTP_GET_H

struct soap;

// The toolkit's GET hook: answers with the registered document, or 404.
int wsd_http_get(struct soap *soap);

#endif
