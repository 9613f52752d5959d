// Whole requests, bytes as a client sends them (HTTP head and SOAP envelope),
// through the daemon's request handling into the analytics module, with a
// stand-in analytics library whose one provider accepts every rule.
#include "device_state.h"
#include "server.h"
#include "soap_request.h"
#include "wsd_host.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdsoap2.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int discard_send(struct soap *, const char *, size_t)
{
    return SOAP_OK;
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
    auth.nonce_memory = 0;
    auth.failure_delay_ms = 0;
    auth.failure_delay_max_ms = 0;
    if (!wsd_auth_configure(auth) || !wsd_load_module(FUZZ_MODULE_PATH))
        abort();
    // Device state in memory only (no state folder): fixed scopes from the
    // default settings, configurable ones as the requests set them.
    if (!wsd_device_state_open("", wsd_device_settings()))
        abort();
    g_free(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const wsd_settings limits;
    struct soap *soap = soap_new();
    if (!soap)
        return 0;
    soap->recv_maxlength = limits.max_request_bytes;
    soap->maxlevel = limits.max_xml_depth;
    soap->maxoccurs = limits.max_array;
    soap->maxlength = limits.max_string;
    wsd_request(soap)->peer = "fuzz";
    frecv_start(soap, reinterpret_cast<const char *>(data), size);
    soap->fsend = discard_send;
    // Several requests may follow one another on a kept-alive connection.
    for (int i = 0; i < 4; i++) {
        wsd_serve_request(soap);
        soap_destroy(soap);
        soap_end(soap);
        if (!soap->keep_alive)
            break;
    }
    frecv_end(soap);
    soap_free(soap);
    return 0;
}
