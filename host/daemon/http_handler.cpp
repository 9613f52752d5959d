// libmicrohttpd's request callbacks: the head checks (path, method, media
// type, length), the body collected within its bounds, the hand-over of a
// complete request (submit, server.cpp) and the answer queued when the
// connection is resumed. A request refused from its head alone leaves its
// connection to linger (linger.cpp) when a body was announced; one whose
// body is too large gets its 413 as a SOAP fault where it announced SOAP.
#include "answer_buffers.h"
#include "front.h"

#include "http_get.h"
#include "static_files.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace front_end {

// A media type the SOAP HTTP bindings use: application/soap+xml (SOAP 1.2)
// or text/xml (SOAP 1.1), parameters and odd spacing allowed. Read in place
// (every request asks).
bool soap_media_type(const char *value)
{
    if (!value)
        return false;
    const char *end = value + strcspn(value, ";");
    while (value < end && g_ascii_isspace(*value))
        value++;
    while (end > value && g_ascii_isspace(end[-1]))
        end--;
    const size_t n = (size_t)(end - value);
    auto is = [&](const char *type) {
        return strlen(type) == n && !g_ascii_strncasecmp(value, type, n);
    };
    return is("application/soap+xml") || is("text/xml");
}

enum MHD_Result queue_text(struct MHD_Connection *c, unsigned int status, const char *text,
                           const char *allow = nullptr)
{
    struct MHD_Response *resp = MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text),
                                                                MHD_RESPMEM_PERSISTENT);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow)
        MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, allow);
    enum MHD_Result ret = MHD_queue_response(c, status, resp);
    MHD_destroy_response(resp);
    return ret;
}

enum MHD_Result queue_static(struct MHD_Connection *c, const wsd_static_answer &a)
{
    struct MHD_Response *resp = MHD_create_response_from_buffer(a.body.size(), const_cast<char *>(a.body.data()),
                                                                MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.media_type.c_str());
    for (const auto &[name, value] : a.headers)
        MHD_add_response_header(resp, name.c_str(), value.c_str());
    enum MHD_Result ret = MHD_queue_response(c, (unsigned int)a.status, resp);
    MHD_destroy_response(resp);
    return ret;
}

void free_body(void *cls)
{
    auto *body = static_cast<std::string *>(cls);
    wsd_answer_buffer_give(std::move(*body));
    delete body;
}

enum MHD_Result send_answer(struct MHD_Connection *c, request *r)
{
    const wsd_settings &s = *r->f->s;
    wsd_http_answer &a = r->answer;
    // The body goes out from its own buffer, which the library frees with
    // the response once it is sent.
    auto *body = new std::string(std::move(a.body));
    struct MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                                       free_body, body);
    if (!resp) {
        delete body;
        return MHD_NO;
    }
    if (!a.media_type.empty())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.media_type.c_str());
    for (const auto &[name, value] : a.headers)
        MHD_add_response_header(resp, name.c_str(), value.c_str());
    if (++r->info->served >= s.http.keepalive_requests || stopping.load())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)s.http.write_timeout_s);
    enum MHD_Result ret = MHD_queue_response(c, (unsigned int)a.status, resp);
    MHD_destroy_response(resp);
    r->answer = wsd_http_answer();
    return ret;
}

// The request is answered from its head alone: what the client still sends
// of an announced body is read and dropped once the answer is out.
void refuse(struct MHD_Connection *c, request *r)
{
    r->phase = REFUSED;
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (r->info && ((length && g_ascii_strtoull(length, nullptr, 10) > 0) ||
                    MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)))
        r->info->linger = true;
}

// The request announced SOAP: SOAP 1.2 by its media type, or SOAP 1.1
// (text/xml with a SOAPAction header). 0: it did not.
int announced_soap(struct MHD_Connection *c)
{
    const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!soap_media_type(type))
        return 0;
    while (g_ascii_isspace(*type))
        type++;
    if (!g_ascii_strncasecmp(type, "application/soap+xml", strlen("application/soap+xml")))
        return 12;
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, "SOAPAction") ? 11 : 0;
}

// 413, with a SOAP fault of the request's SOAP version where it announced
// one (a SOAP client reads the fault; others the text).
enum MHD_Result queue_too_large(struct MHD_Connection *c, const wsd_settings &s)
{
    int version = announced_soap(c);
    if (!version)
        return queue_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
    gchar *reason = g_strdup_printf("The request is larger than %lu bytes, the most this device takes",
                                    s.http.max_request_bytes);
    gchar *fault =
        version == 12
            ? g_strdup_printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
                              "<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
                              "<env:Reason><env:Text xml:lang=\"en\">%s</env:Text></env:Reason>"
                              "</env:Fault></env:Body></env:Envelope>\n",
                              reason)
            : g_strdup_printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                              "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                              "<faultstring xml:lang=\"en\">%s</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
                              "</SOAP-ENV:Envelope>\n",
                              reason);
    g_free(reason);
    struct MHD_Response *resp = MHD_create_response_from_buffer(strlen(fault), fault, MHD_RESPMEM_MUST_FREE);
    if (!resp) {
        g_free(fault);
        return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE,
                            version == 12 ? "application/soap+xml; charset=utf-8" : "text/xml; charset=utf-8");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    enum MHD_Result ret = MHD_queue_response(c, MHD_HTTP_CONTENT_TOO_LARGE, resp);
    MHD_destroy_response(resp);
    return ret;
}

// The head is in: refuses what no service here takes (path, method, media
// type, foreign origin, length) and keeps what serving needs.
enum MHD_Result on_head(front *f, struct MHD_Connection *c, request *r, const char *method)
{
    const wsd_settings &s = *f->s;
    r->head_seen = true;
    r->conn = c;
    watch_head(f, r->info, 0);
    // A GET of a document a service registered (a snapshot) goes to a
    // worker like a request; anything else is a SOAP POST.
    r->get = !strcmp(method, MHD_HTTP_METHOD_GET) && wsd_http_get_served(r->target.c_str());
    if (!r->get && !wsd_path_served(r->target.c_str())) {
        refuse(c, r);
        if (!strcmp(method, MHD_HTTP_METHOD_GET) || !strcmp(method, MHD_HTTP_METHOD_HEAD)) {
            wsd_static_request q;
            q.if_none_match = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
            q.accept_encoding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
            return queue_static(c, wsd_static_file(s.http.www_root, r->target, q));
        }
        return queue_text(c, MHD_HTTP_NOT_FOUND, "Not Found: no service at this address\n");
    }
    if (!r->get && strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        refuse(c, r);
        return queue_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed: SOAP requests are POSTed\n",
                          MHD_HTTP_METHOD_POST);
    }
    const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!r->get && !soap_media_type(type)) {
        refuse(c, r);
        return queue_text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "Unsupported Media Type: a SOAP request is sent as application/soap+xml (SOAP 1.2) "
                          "or text/xml (SOAP 1.1)\n");
    }
    if (wsd_foreign_origin_with_credentials(
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin"),
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION) ||
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE))) {
        refuse(c, r);
        return queue_text(c, MHD_HTTP_FORBIDDEN,
                          "Forbidden: a page of another origin may not use this device's credentials\n");
    }
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && g_ascii_strtoull(length, nullptr, 10) > s.http.max_request_bytes) {
        refuse(c, r);
        return queue_too_large(c, s);
    }
    if (elapsed_s(r) >= s.http.request_timeout_s) {
        g_message("request from %s took too long to arrive; closed", r->info->peer.c_str());
        return MHD_NO;
    }
    const char *v;
    if ((v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
        r->host = v;
    if ((v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)))
        r->authorization = v;
    if (r->get && (v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH)))
        r->if_none_match.assign(v, 0, 1024);
    r->content_type = type ? type : "";
    // The body's room at once (within the bound checked above).
    if (length)
        r->body.reserve((size_t)g_ascii_strtoull(length, nullptr, 10));
    return MHD_YES;
}

// A piece of the body, kept within the request's size and time bounds. A
// body past its bound is read on and dropped (within linger_bytes), and
// answered 413 once it is in.
enum MHD_Result on_body_piece(front *f, request *r, const char *data, size_t *data_size)
{
    const wsd_settings &s = *f->s;
    size_t n = *data_size;
    *data_size = 0;
    if (r->phase != READING && r->phase != TOO_LARGE)
        return MHD_YES;
    if (elapsed_s(r) >= s.http.request_timeout_s) {
        g_message("request from %s took too long to arrive; closed", r->info->peer.c_str());
        return MHD_NO;
    }
    if (r->phase == TOO_LARGE) {
        r->dropped += n;
        return r->dropped <= s.http.linger_bytes ? MHD_YES : MHD_NO;
    }
    if (r->body.size() + n > s.http.max_request_bytes) {
        g_message("request from %s larger than %lu bytes; refused", r->info->peer.c_str(),
                  s.http.max_request_bytes);
        r->phase = TOO_LARGE;
        r->dropped = r->body.size() + n;
        std::string().swap(r->body);
        return MHD_YES;
    }
    r->body.append(data, n);
    return MHD_YES;
}

// The request is complete: to this lane's poller, served once the library's
// round is over, or to a worker.
enum MHD_Result hand_over(lane *l, struct MHD_Connection *c, request *r)
{
    front *f = l->f;
    if (f->s->http.inline_serve_ms > 0) {
        if (f->closing.load()) {
            r->phase = REFUSED;
            return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: stopping\n");
        }
        // Served by this lane's poller once the library's round is over.
        r->phase = SERVING;
        MHD_suspend_connection(c);
        std::lock_guard<std::mutex> guard(l->lock);
        l->deferred.push_back(r);
        return MHD_YES;
    }
    std::unique_lock<std::mutex> guard(f->lock);
    if (f->closed) {
        guard.unlock();
        r->phase = REFUSED;
        return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: stopping\n");
    }
    r->phase = SERVING;
    MHD_suspend_connection(c);
    worker_slot *woken;
    submit_locked(f, r, &woken);
    if (woken)
        woken->wake.notify_one(); // under the lock, as in submit()
    guard.unlock();
    return MHD_YES;
}

// The library's request handler: called once the head is in, once per piece
// of body, once the request is complete, and again after every resume.
enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *, const char *method, const char *,
                           const char *data, size_t *data_size, void **req_cls)
{
    lane *l = static_cast<lane *>(cls);
    auto *r = static_cast<request *>(*req_cls);
    if (!r)
        return MHD_NO;
    if (!r->head_seen)
        return on_head(l->f, c, r, method);
    if (*data_size)
        return on_body_piece(l->f, r, data, data_size);
    switch (r->phase) {
    case READING:
        return hand_over(l, c, r);
    case TOO_LARGE:
        return queue_too_large(c, *l->f->s);
    case ANSWERED:
        return send_answer(c, r);
    case DROPPED:
        return MHD_NO;
    default:
        return MHD_YES;
    }
}

// The request line is in: the request starts (its time bound with it).
void *on_request_line(void *cls, const char *uri, struct MHD_Connection *c)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    auto *r = new request();
    r->f = f;
    r->l = l;
    r->conn = c;
    r->target = uri ? uri : "";
    r->started_us = g_get_monotonic_time();
    const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    r->info = ci ? static_cast<connection_info *>(ci->socket_context) : nullptr;
    if (r->info) {
        r->info->idle_since.store(0);
        r->info->silent_deadline.store(0);
    }
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.read_timeout_s);
    return r;
}

void on_request_done(void *cls, struct MHD_Connection *c, void **req_cls, enum MHD_RequestTerminationCode)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    auto *r = static_cast<request *>(*req_cls);
    if (r && r->info) {
        gint64 now = g_get_monotonic_time();
        r->info->idle_since.store(now);
        watch_head(f, r->info,
                   now + (gint64)(f->s->http.idle_timeout_s + f->s->http.request_timeout_s) * G_TIME_SPAN_SECOND);
    }
    delete r;
    *req_cls = nullptr;
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.idle_timeout_s);
}

void on_library_message(void *, const char *fmt, va_list ap)
{
    gchar *text = g_strdup_vprintf(fmt, ap);
    g_debug("http: %s", g_strchomp(text));
    g_free(text);
}

} // namespace front_end
