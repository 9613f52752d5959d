// HTTP GET of the documents services registered with wsd_http_register_get
// (or made for each request, wsd_http_register_get_made), with the access
// check of the name they were registered with (HTTP digest authentication).
#include "http_get.h"

#include "static_files.h"
#include "wsd_host.h"

#include <glib.h>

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

void wsd_http_get(struct soap *soap, const std::string &target, const std::string &if_none_match,
                  wsd_http_answer *answer)
{
    const wsd_get_resource *doc = wsd_http_get_resource(bare_path(target).c_str());
    if (!doc) {
        answer->status = 404;
        return;
    }
    // The digest response covers the method: the check must see a GET.
    int saved = soap->status;
    soap->status = SOAP_GET;
    bool allowed = wssecurity_uh_allowed_access(soap, doc->access_name.c_str()) != 0;
    soap->status = saved;
    if (!allowed) {
        answer->status = 401;
        answer->media_type = "text/plain; charset=utf-8";
        return;
    }
    answer->media_type = doc->content_type;
    if (!doc->make) {
        answer->status = 200;
        answer->body = doc->data;
        return;
    }
    size_t q = target.find('?');
    size_t length = 0;
    void *made = doc->make(q == std::string::npos ? "" : target.c_str() + q + 1, &length, doc->user_data);
    if (!made) {
        answer->status = 404;
        answer->media_type.clear();
        return;
    }
    gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, static_cast<const guchar *>(made), length);
    std::string etag = "\"" + std::string(sum, 32) + "\"";
    g_free(sum);
    answer->headers.emplace_back("ETag", etag);
    answer->headers.emplace_back("Cache-Control", "no-cache");
    if (wsd_etag_matches(if_none_match.empty() ? nullptr : if_none_match.c_str(), etag)) {
        answer->status = 304;
    } else {
        answer->status = 200;
        answer->body.assign(static_cast<const char *>(made), length);
    }
    g_free(made);
}
