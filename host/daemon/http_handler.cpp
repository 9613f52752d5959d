// libmicrohttpd's callbacks: the head checks (path, method, media type,
// length), the body collected within its bounds, the hand-over of a complete
// request (submit, server.cpp) and the answer queued when the connection is
// resumed; connections counted against their limit and watched for their
// head's time bound.
#include "front.h"

#include "http_get.h"
#include "static_files.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace front_end {

// A media type the SOAP HTTP bindings use: application/soap+xml (SOAP 1.2)
// or text/xml (SOAP 1.1), parameters and odd spacing allowed.
bool soap_media_type(const char *value)
{
    if (!value)
        return false;
    std::string type(value, strcspn(value, ";"));
    gchar *bare = g_ascii_strdown(g_strstrip(&type[0]), -1);
    bool ok = !strcmp(bare, "application/soap+xml") || !strcmp(bare, "text/xml");
    g_free(bare);
    return ok;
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
    delete static_cast<std::string *>(cls);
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
        r->phase = REFUSED;
        if (!strcmp(method, MHD_HTTP_METHOD_GET) || !strcmp(method, MHD_HTTP_METHOD_HEAD))
            return queue_static(c, wsd_static_file(s.http.www_root, r->target));
        return queue_text(c, MHD_HTTP_NOT_FOUND, "Not Found: no service at this address\n");
    }
    if (!r->get && strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        r->phase = REFUSED;
        return queue_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed: SOAP requests are POSTed\n",
                          MHD_HTTP_METHOD_POST);
    }
    const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!r->get && !soap_media_type(type)) {
        r->phase = REFUSED;
        return queue_text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "Unsupported Media Type: a SOAP request is sent as application/soap+xml (SOAP 1.2) "
                          "or text/xml (SOAP 1.1)\n");
    }
    if (wsd_foreign_origin_with_credentials(
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin"),
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION) ||
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE))) {
        r->phase = REFUSED;
        return queue_text(c, MHD_HTTP_FORBIDDEN,
                          "Forbidden: a page of another origin may not use this device's credentials\n");
    }
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && g_ascii_strtoull(length, nullptr, 10) > s.http.max_request_bytes) {
        r->phase = REFUSED;
        return queue_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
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
    r->content_type = type ? type : "";
    // The body's room at once (within the bound checked above).
    if (length)
        r->body.reserve((size_t)g_ascii_strtoull(length, nullptr, 10));
    return MHD_YES;
}

// A piece of the body, kept within the request's size and time bounds.
enum MHD_Result on_body_piece(front *f, request *r, const char *data, size_t *data_size)
{
    const wsd_settings &s = *f->s;
    if (r->phase != READING) {
        *data_size = 0;
        return MHD_YES;
    }
    if (r->body.size() + *data_size > s.http.max_request_bytes) {
        g_message("request from %s larger than %lu bytes; closed", r->info->peer.c_str(),
                  s.http.max_request_bytes);
        return MHD_NO;
    }
    if (elapsed_s(r) >= s.http.request_timeout_s) {
        g_message("request from %s took too long to arrive; closed", r->info->peer.c_str());
        return MHD_NO;
    }
    r->body.append(data, *data_size);
    *data_size = 0;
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
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.read_timeout_s);
    return r;
}

void on_request_done(void *cls, struct MHD_Connection *c, void **req_cls, enum MHD_RequestTerminationCode)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    auto *r = static_cast<request *>(*req_cls);
    if (r && r->info)
        watch_head(f, r->info,
                   g_get_monotonic_time() +
                       (gint64)(f->s->http.idle_timeout_s + f->s->http.request_timeout_s) * G_TIME_SPAN_SECOND);
    delete r;
    *req_cls = nullptr;
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned int)f->s->http.idle_timeout_s);
}

std::string address_text(const struct sockaddr *sa, bool with_port)
{
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (sa && sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa && sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        if (with_port)
            return std::string("[") + host + "]:" + std::to_string(port);
    }
    return with_port ? std::string(host) + ":" + std::to_string(port) : std::string(host);
}

void on_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                   enum MHD_ConnectionNotificationCode code)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *info = new connection_info();
        const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info->peer = address_text(ci ? ci->client_addr : nullptr, false);
        ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info->fd = ci ? ci->connect_fd : -1;
        struct sockaddr_storage local;
        socklen_t len = sizeof local;
        if (info->fd >= 0 && getsockname(info->fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
            info->local = address_text(reinterpret_cast<struct sockaddr *>(&local), true);
        *socket_context = info;
        f->connections++;
        watch_head(f, info, g_get_monotonic_time() + (gint64)f->s->http.request_timeout_s * G_TIME_SPAN_SECOND);
    } else {
        auto *info = static_cast<connection_info *>(*socket_context);
        if (info)
            unwatch_head(f, info);
        delete info;
        *socket_context = nullptr;
        f->connections--;
    }
}

// Past the connection limit a new connection is closed at once (the
// library's own limit would leave it waiting in the listen queue).
enum MHD_Result on_accept(void *cls, const struct sockaddr *, socklen_t)
{
    lane *l = static_cast<lane *>(cls);
    front *f = l->f;
    if (f->connections < f->s->http.max_connections)
        return MHD_YES;
    // Said at most once a minute: a flood of connections is no flood of logs.
    static std::atomic<gint64> said{-61 * G_TIME_SPAN_SECOND};
    gint64 now = g_get_monotonic_time(), last = said.load();
    if (now - last > 60 * G_TIME_SPAN_SECOND && said.compare_exchange_strong(last, now))
        g_message("%d connections open, the most allowed: new connections are closed",
                  f->s->http.max_connections);
    return MHD_NO;
}

void on_library_message(void *, const char *fmt, va_list ap)
{
    gchar *text = g_strdup_vprintf(fmt, ap);
    g_debug("http: %s", g_strchomp(text));
    g_free(text);
}

} // namespace front_end
