// Whole requests, bytes as a client sends them (HTTP head and SOAP envelope),
// through the daemon's request handling into the analytics module, with a
// stand-in analytics library whose one provider accepts every rule. The head
// is split off here the simple way (the daemon's HTTP library does it for
// real): request line, Host, Authorization and Content-Type, then the body up
// to the Content-Length (or all that follows); further requests may follow.
#include "access_policy.h"
#include "device.h"
#include "device_state.h"
#include "server.h"
#include "soap_request.h"
#include "wsd_host.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdsoap2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads one request off the input; false when no head is left.
bool next_request(std::string &in, wsd_http_request *req, std::string *body)
{
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    *req = wsd_http_request();
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1)
        req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = in.size();
    for (size_t at = line_end; at != std::string::npos && at < head.size();) {
        size_t from = at + 2, next = head.find("\r\n", from);
        std::string h = head.substr(from, next == std::string::npos ? std::string::npos : next - from);
        at = next;
        size_t colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = h.substr(0, colon), value = h.substr(colon + 1);
        while (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (!g_ascii_strcasecmp(name.c_str(), "Host"))
            req->host = value;
        else if (!g_ascii_strcasecmp(name.c_str(), "Authorization"))
            req->authorization = value;
        else if (!g_ascii_strcasecmp(name.c_str(), "Content-Type"))
            req->content_type = value;
        else if (!g_ascii_strcasecmp(name.c_str(), "Content-Length"))
            length = std::min<size_t>(length, strtoul(value.c_str(), nullptr, 10));
    }
    *body = in.substr(0, length);
    in.erase(0, length);
    req->body = body->c_str();
    req->body_length = body->size();
    return true;
}

void write_file(const std::string &path, const char *text, int mode)
{
    if (!g_file_set_contents(path.c_str(), text, -1, nullptr) || g_chmod(path.c_str(), mode) != 0)
        abort();
}

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!getenv("FUZZ_VERBOSE"))
        g_log_set_default_handler(quiet_log, nullptr);
    gchar *dir = g_dir_make_tmp("fuzz-request-XXXXXX", nullptr);
    if (!dir)
        abort();
    std::string root = std::string(dir) + "/root";
    std::string media = root + "/etc/ws/onvif/media";
    if (g_mkdir_with_parents(media.c_str(), 0700) != 0)
        abort();
    write_file(media + "/media.conf",
               "[WS.ONVIF.Media.VideoAnalytics.0]\ntoken=0\nname=VideoAnalytics 0\n\n"
               "[WS.ONVIF.Media.VideoAnalytics.1]\ntoken=1\nname=VideoAnalytics 1\n",
               0600);
    std::string users = std::string(dir) + "/users";
    write_file(users, "admin:Administrator:admin\noperator:Operator:operator\nuser:User:user\n", 0600);
    ws_conf_set_root(root.c_str());
    wsd_auth_settings auth;
    auth.users_file = users;
    // The seeds carry fixed tokens: any created time passes, no nonce is
    // remembered, and a failed login costs no delay.
    auth.max_clock_skew_s = INT_MAX / 2;
    auth.refuse_tokens_before_start = false;
    auth.nonce_memory = 0;
    auth.failure_delay_ms = 0;
    auth.failure_delay_max_ms = 0;
    std::string error;
    if (!wsd_auth_configure(auth) || !wsd_access_policy_add("of the device service", WSD_DEVICE_POLICY, &error) ||
        !wsd_load_module(FUZZ_MODULE_PATH, &error))
        abort();
    // Device state in memory only (no state folder): fixed scopes from the
    // default settings, configurable ones as the requests set them.
    if (!wsd_device_state_open("", wsd_device_settings(), &error))
        abort();
    g_free(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const wsd_settings limits;
    struct soap *soap = soap_new2(wsd_soap_in_flags, wsd_soap_out_flags);
    if (!soap)
        return 0;
    soap->recv_maxlength = limits.http.max_request_bytes;
    soap->maxlevel = limits.soap.max_xml_depth;
    soap->maxoccurs = limits.soap.max_array;
    soap->maxlength = limits.soap.max_string;
    std::string in(reinterpret_cast<const char *>(data), size);
    // Several requests may follow one another on a kept-alive connection.
    for (int i = 0; i < 4; i++) {
        wsd_http_request req;
        std::string body;
        if (!next_request(in, &req, &body))
            break;
        *wsd_request(soap) = wsd_request_state();
        wsd_request(soap)->peer = "fuzz";
        wsd_http_answer answer;
        wsd_serve_request(soap, req, &answer);
        soap_destroy(soap);
        soap_end(soap);
    }
    soap_free(soap);
    return 0;
}
