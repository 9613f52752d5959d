// The daemon's settings file: one [wsd] group of a GKeyFile.
#include "server.h"

#include <glib.h>

namespace {

struct key_file {
    GKeyFile *kf;
    ~key_file() { g_key_file_free(kf); }
};

bool read_int(GKeyFile *kf, const char *key, int *out)
{
    if (!g_key_file_has_key(kf, "wsd", key, NULL))
        return true;
    GError *err = NULL;
    int v = g_key_file_get_integer(kf, "wsd", key, &err);
    if (err) {
        g_warning("setting %s: %s", key, err->message);
        g_error_free(err);
        return false;
    }
    *out = v;
    return true;
}

template <typename T> bool read_number(GKeyFile *kf, const char *key, T *out)
{
    int v = static_cast<int>(*out);
    if (!read_int(kf, key, &v))
        return false;
    if (v < 0) {
        g_warning("setting %s must not be negative", key);
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

void read_string(GKeyFile *kf, const char *key, std::string *out)
{
    gchar *v = g_key_file_get_string(kf, "wsd", key, NULL);
    if (v)
        *out = v;
    g_free(v);
}

} // namespace

bool wsd_settings_load(const char *path, wsd_settings *s)
{
    key_file f{g_key_file_new()};
    GError *err = NULL;
    if (!g_key_file_load_from_file(f.kf, path, G_KEY_FILE_NONE, &err)) {
        g_warning("settings %s: %s", path, err->message);
        g_error_free(err);
        return false;
    }
    read_string(f.kf, "address", &s->address);
    read_string(f.kf, "root", &s->root);
    read_string(f.kf, "users", &s->users_file);
    read_string(f.kf, "ready_file", &s->ready_file);
    read_string(f.kf, "module_dir", &s->module_dir);
    read_string(f.kf, "digest_realm", &s->digest_realm);
    read_string(f.kf, "state_dir", &s->state_dir);
    if (g_key_file_has_key(f.kf, "wsd", "discovery", NULL)) {
        s->discovery = g_key_file_get_boolean(f.kf, "wsd", "discovery", &err);
        if (err) {
            g_warning("setting discovery: %s", err->message);
            g_error_free(err);
            return false;
        }
    }
    read_string(f.kf, "www_root", &s->www_root);
    read_string(f.kf, "log", &s->log);
    gchar **mods = g_key_file_get_string_list(f.kf, "wsd", "modules", NULL, NULL);
    if (mods) {
        s->modules.clear();
        for (gchar **m = mods; *m; m++)
            if (**m)
                s->modules.push_back(*m);
        g_strfreev(mods);
    }
    // Bounds of one SOAP request, applied by every request served from now.
    bool soap_limits = read_number(f.kf, "max_attributes", &s->soap_limits.max_attributes) &&
                       read_number(f.kf, "max_element_namespaces", &s->soap_limits.max_element_namespaces) &&
                       read_number(f.kf, "max_namespaces_in_scope", &s->soap_limits.max_namespaces_in_scope) &&
                       read_number(f.kf, "max_namespaces", &s->soap_limits.max_namespaces) &&
                       read_number(f.kf, "max_pre_auth_bytes", &s->soap_limits.max_pre_auth_bytes);
    if (!soap_limits)
        return false;
    wsd_soap_set_limits(s->soap_limits);
    return read_int(f.kf, "port", &s->port) && read_number(f.kf, "workers", &s->workers) &&
           read_number(f.kf, "http_threads", &s->http_threads) &&
           read_number(f.kf, "inline_serve_ms", &s->inline_serve_ms) &&
           read_number(f.kf, "malloc_keep_kib", &s->malloc_keep_kib) &&
           read_number(f.kf, "worker_stack_kib", &s->worker_stack_kib) &&
           read_number(f.kf, "max_request_bytes", &s->max_request_bytes) &&
           read_number(f.kf, "max_header_bytes", &s->max_header_bytes) &&
           read_number(f.kf, "max_connections", &s->max_connections) &&
           read_number(f.kf, "idle_timeout_s", &s->idle_timeout_s) &&
           read_number(f.kf, "max_held_requests", &s->max_held_requests) &&
           read_number(f.kf, "read_timeout_s", &s->read_timeout_s) &&
           read_number(f.kf, "write_timeout_s", &s->write_timeout_s) &&
           read_number(f.kf, "request_timeout_s", &s->request_timeout_s) &&
           read_number(f.kf, "keepalive_requests", &s->keepalive_requests) &&
           read_number(f.kf, "max_xml_depth", &s->max_xml_depth) &&
           read_number(f.kf, "max_array", &s->max_array) && read_number(f.kf, "max_string", &s->max_string) &&
           read_number(f.kf, "backlog", &s->backlog) &&
           read_number(f.kf, "max_clock_skew_s", &s->max_clock_skew_s) &&
           read_number(f.kf, "nonce_memory", &s->nonce_memory) &&
           read_number(f.kf, "nonce_memory_per_user", &s->nonce_memory_per_user) &&
           read_number(f.kf, "nonce_memory_total", &s->nonce_memory_total) &&
           read_number(f.kf, "log_period_s", &s->log_period_s) && read_number(f.kf, "log_burst", &s->log_burst) &&
           read_number(f.kf, "log_sources", &s->log_sources) &&
           read_number(f.kf, "failure_delay_ms", &s->failure_delay_ms) &&
           read_number(f.kf, "failure_delay_max_ms", &s->failure_delay_max_ms) &&
           read_number(f.kf, "failure_window_s", &s->failure_window_s) &&
           read_number(f.kf, "digest_nonce_lifetime_s", &s->digest_nonce_lifetime_s);
}
