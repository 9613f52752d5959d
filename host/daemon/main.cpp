// wsd: the SOAP web-services daemon. Loads the service modules named in its
// settings and serves their operations over HTTP.
#include "access_policy.h"
#include "device.h"
#include "device_state.h"
#include "discovery.h"
#include "log_limit.h"
#include "server.h"
#include "wsd_host.h"
#include "module_dir.h"

#include <glib.h>
#include <libxml/parser.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void on_signal(int)
{
    wsd_server_stop();
}

static void usage(FILE *out)
{
    fprintf(out,
            "usage: wsd --config FILE [--port N] [--address ADDR]\n"
            "Serves the SOAP services of the modules named in the [wsd] group of FILE.\n");
}

int main(int argc, char **argv)
{
    const char *config = nullptr;
    int port = -1;
    const char *address = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--config") && i + 1 < argc)
            config = argv[++i];
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--address") && i + 1 < argc)
            address = argv[++i];
        else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    wsd_settings settings;
    if (config && !wsd_settings_load(config, &settings))
        return 1;
    if (port >= 0)
        settings.port = port;
    if (address)
        settings.address = address;
    wsd_log_target log_target;
    if (!wsd_log_target_parse(settings.log, &log_target)) {
        g_warning("setting log: \"%s\" is not auto, journal, syslog or stderr", settings.log.c_str());
        return 1;
    }
    wsd_log_start(log_target, wsd_log_limits{settings.log_period_s, (unsigned)settings.log_burst,
                                             (unsigned)settings.log_sources});

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // libxml2 is set up once here, before any thread of a module or of
    // discovery parses with it.
    xmlInitParser();
    ws_conf_set_root(settings.root.c_str());
    wsd_auth_settings auth;
    auth.users_file = settings.users_file;
    auth.max_clock_skew_s = settings.max_clock_skew_s;
    auth.nonce_memory = settings.nonce_memory;
    auth.nonce_memory_per_user = settings.nonce_memory_per_user;
    auth.nonce_memory_total = settings.nonce_memory_total;
    auth.failure_delay_ms = settings.failure_delay_ms;
    auth.failure_delay_max_ms = settings.failure_delay_max_ms;
    auth.failure_window_s = settings.failure_window_s;
    auth.digest_realm = settings.digest_realm;
    auth.digest_nonce_lifetime_s = settings.digest_nonce_lifetime_s;
    if (!wsd_auth_configure(auth))
        return 1;
    // What cannot be set up is logged here, once, and ends the daemon.
    std::string error;
    auto fail = [&error] {
        g_warning("%s", error.c_str());
        return 1;
    };
    if (!wsd_access_policy_add("of the device service", WSD_DEVICE_POLICY, &error))
        return fail();
    for (const auto &m : wsd_module_files(settings.modules, settings.module_dir))
        if (!wsd_load_module(m.c_str(), &error))
            return fail();
    for (const auto &service : wsd_services()) {
        std::string caps = wsd_service_capabilities_xml(service);
        g_message("capabilities of %s: %s", service.ns.c_str(), caps.empty() ? "(none)" : caps.c_str());
    }
    wsd_device_settings device;
    if (config && !wsd_device_settings_load(config, &device, &error))
        return fail();
    device.discovery = settings.discovery;
    if (!wsd_device_state_open(settings.state_dir, device, &error))
        return fail();
    // Hello goes out after a random delay, by when the server listens.
    if (!wsd_discovery_start(settings, &error))
        return fail();
    int status = wsd_server_run(settings);
    wsd_discovery_stop();
    wsd_log_stop();
    return status;
}
