// HTTP GET of the documents services registered with wsd_http_register_get.
#include "http_get.h"

#include "wsd_host.h"

#include <string>

int wsd_http_get(struct soap *soap)
{
    std::string path = soap->path;
    size_t q = path.find('?');
    if (q != std::string::npos)
        path.resize(q);
    const wsd_get_resource *doc = wsd_http_get_resource(path.c_str());
    if (!doc)
        return 404;
    // Refused: 401 with the digest challenges (the toolkit sends the error).
    if (!wssecurity_uh_allowed_access(soap, doc->access_name.c_str()))
        return 401;
    soap->http_content = doc->content_type.c_str();
    soap->keep_alive = 0;
    if (soap_response(soap, SOAP_FILE) || soap_send_raw(soap, doc->data.data(), doc->data.size()) ||
        soap_end_send(soap))
        return soap_closesock(soap);
    return SOAP_OK;
}
