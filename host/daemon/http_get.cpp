// HTTP GET of the documents services registered with wsd_http_register_get
// (or made for each request, wsd_http_register_get_made), with the access
// check of the name they were registered with (HTTP digest authentication).
#include "http_get.h"

#include "wsd_host.h"

namespace {

std::string bare_path(const std::string &target)
{
    return target.substr(0, target.find('?'));
}

} // namespace

bool wsd_http_get_served(const char *target)
{
    return wsd_http_get_resource(bare_path(target).c_str()) != nullptr;
}

void wsd_http_get(struct soap *soap, const std::string &target, int *status, std::string *media_type,
                  std::string *body)
{
    const wsd_get_resource *doc = wsd_http_get_resource(bare_path(target).c_str());
    if (!doc) {
        *status = 404;
        return;
    }
    // The digest response covers the method: the check must see a GET.
    int saved = soap->status;
    soap->status = SOAP_GET;
    bool allowed = wssecurity_uh_allowed_access(soap, doc->access_name.c_str()) != 0;
    soap->status = saved;
    if (!allowed) {
        *status = 401;
        *media_type = "text/plain; charset=utf-8";
        return;
    }
    if (doc->make) {
        size_t q = target.find('?');
        size_t length = 0;
        void *made = doc->make(q == std::string::npos ? "" : target.c_str() + q + 1, &length, doc->user_data);
        if (!made) {
            *status = 404;
            return;
        }
        body->assign(static_cast<const char *>(made), length);
        g_free(made);
    } else {
        *body = doc->data;
    }
    *status = 200;
    *media_type = doc->content_type;
}
