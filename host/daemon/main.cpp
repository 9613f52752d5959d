// wsd: the SOAP web-services daemon. Loads the service modules named in its
// settings and serves their operations over HTTP.
#include "access_policy.h"
#include "device.h"
#include "device_state.h"
#include "discovery.h"
#include "gsoap_takeover.h"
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
#include <string>
#include <utility>
#include <vector>

// Folds the command line into the settings record, brings the daemon's parts up in a fixed order,
// then stays in wsd_server_run until a signal ends it. The signal handler only sets the atomic
// flag behind wsd_server_stop, which the server's loop looks at about every 100 ms. A command line
// that cannot be used ends with status 2, a part that cannot be set up with status 1. Modules are
// loaded before the services are listed, and discovery starts only once the device state is open.
static void on_signal(int)
{
    wsd_server_stop();
}

static void usage(FILE *out)
{
    fprintf(out, "usage: wsd --config FILE [--port N] [--address ADDR]\n"
                 "       wsd --version\n"
                 "Serves the SOAP services of the modules named in the [wsd] group of FILE.\n");
}

int main(int argc, char **argv)
{
    const char *config = nullptr;
    // Overrides of settings file keys, applied after the file.
    std::vector<std::pair<const char *, const char *>> overrides;
    for (int i = 1; i < argc; i++) {
        // An option given last without its value fails the i + 1 < argc test and falls through to
        // the usage text and status 2: for "wsd --port", i is 1 and argc is 2.
        if (!strcmp(argv[i], "--config") && i + 1 < argc)
            config = argv[++i];
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            overrides.emplace_back("port", argv[++i]);
        else if (!strcmp(argv[i], "--address") && i + 1 < argc)
            overrides.emplace_back("address", argv[++i]);
        else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(argv[i], "--version")) {
            printf("wsd %s\n", WSD_VERSION);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    wsd_settings settings;
    // What cannot be set up is logged here, once, and ends the daemon.
    std::string error;
    // Holds error by reference and reads it when called, so a failing step must have filled it
    // first.
    auto fail = [&error] {
        g_warning("%s", error.c_str());
        return 1;
    };
    std::vector<std::string> warnings;
    if (config && !wsd_settings_load(config, &settings, &error, &warnings))
        return fail();
    // config is not null inside this loop: warnings stays empty unless a file was loaded.
    for (const std::string &w : warnings)
        g_warning("settings %s: %s", config, w.c_str());
    // Applied in command line order, so of two --port options the last one stands.
    for (const auto &o : overrides)
        if (!wsd_settings_set(&settings, o.first, o.second, &error)) {
            g_warning("command line: %s", error.c_str());
            return 2;
        }
    wsd_log_target log_target;
    if (!wsd_log_target_parse(settings.log.target, &log_target)) {
        g_warning("setting log: \"%s\" is not auto, journal, syslog or stderr", settings.log.target.c_str());
        return 1;
    }
    wsd_log_start(log_target, settings.log.limits);
    wsd_soap_set_limits(settings.soap.limits);
    std::string takeover_problem;
    switch (wsd_takeover_start(wsd_takeover_linked_runtime(), &takeover_problem)) {
    case WSD_TAKEOVER_ON:
        break;
    case WSD_TAKEOVER_OFF:
        g_warning("using gSOAP's own clean-up and id resolution (slower): %s", takeover_problem.c_str());
        break;
    case WSD_TAKEOVER_BROKEN:
        g_critical("%s", takeover_problem.c_str());
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // The server does not clear the stop flag when it starts, so a signal that arrives during the
    // rest of the setup still ends the daemon as soon as its loop is reached.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // libxml2 is set up once here, before any thread of a module or of
    // discovery parses with it.
    xmlInitParser();
    ws_conf_set_root(settings.modules.root.c_str());
    if (!wsd_auth_configure(settings.auth))
        return 1;
    if (!wsd_access_policy_add("of the device service", WSD_DEVICE_POLICY, &error))
        return fail();
    wsd_state_set_folder(settings.device.state_dir);
    // The first module that fails to load ends the daemon, but an empty list does not: the device
    // service is then served alone.
    for (const auto &m : wsd_module_files(settings.modules.files, settings.modules.dir))
        if (!wsd_load_module(m.c_str(), &error))
            return fail();
    // What it serves, in one line: each service with its paths.
    std::string served = "the device service at /" WSD_DEVICE_PATH;
    for (const auto &service : wsd_services()) {
        std::string caps = wsd_service_capabilities_xml(service);
        g_message("capabilities of %s: %s", service.ns.c_str(), caps.empty() ? "(none)" : caps.c_str());
        served += "; " + service.ns + " at /" + service.path1;
        // A service whose two paths are equal is shown with one.
        if (!service.path2.empty() && service.path2 != service.path1)
            served += " and /" + service.path2;
    }
    g_message("serving %s", served.c_str());
    if (!wsd_device_state_open(settings.device.state_dir, settings.device, &error))
        return fail();
    // Hello goes out after a random delay, by when the server listens.
    if (!wsd_discovery_start(settings, &error))
        return fail();
    int status = wsd_server_run(settings);
    // Reached also when the server could not listen; status then carries that failure out.
    wsd_discovery_stop();
    wsd_log_stop();
    return status;
}
