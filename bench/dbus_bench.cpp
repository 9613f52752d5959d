// wsd-dbus-bench: bare D-Bus round trips to a rule provider, and seeding a
// provider with rules before the daemon starts.
//
//   wsd-dbus-bench --bus ADDRESS --dest NAME [--method ping|properties|list-rules]
//                  [--duration S] [--warmup S]
//     calls the provider in a loop, one call at a time, and prints
//     requests=.. errors=.. seconds=.. requests_per_s=.. p50_us=.. p90_us=..
//     p99_us=.. max_us=..
//     ping: org.freedesktop.DBus.Peer.Ping, which GDBus answers on the
//     provider's bus thread without reaching the provider's code;
//     properties: ListProperties, answered by the provider's method handler
//     on its main loop as a rule call is (an empty list while no object is
//     in front of a rule); list-rules: ListRules, every rule held.
//   wsd-dbus-bench --bus ADDRESS --dest NAME --seed TOKEN:COUNT:PREFIX
//     has the provider create COUNT line detector rules PREFIX0.. under
//     TOKEN; exits 1 on the first refusal.
//   wsd-dbus-bench --bus ADDRESS --dest NAME --unseed TOKEN:COUNT:PREFIX
//     has the provider delete those rules again.
#include "rule_provider_dbus.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The seed text serves both --seed and --unseed, with the flag telling them apart. While it stays
// empty, the program runs the timing loop.
struct options {
    std::string bus, dest, method = "ping", seed;
    bool unseed = false;
    double duration_s = 1.0, warmup_s = 0.0;
};

// Exits with status 2 for bad arguments, while failures at run time give 1. Since it never
// returns, callers carry on without a check of their own.
[[noreturn]] void usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "wsd-dbus-bench: %s\n", msg);
    fprintf(stderr, "usage: wsd-dbus-bench --bus ADDRESS --dest NAME [--method ping|properties|list-rules]\n"
                    "                      [--duration S] [--warmup S] | [--seed|--unseed TOKEN:COUNT:PREFIX]\n");
    exit(2);
}

// Blocks for at most 5000 ms. A floating args value is consumed by the call, so callers do not
// release it. A null result means err is set and must be freed; otherwise the caller owns the
// reply.
GVariant *call(GDBusConnection *conn, const options &o, const char *iface, const char *method, GVariant *args,
               GError **err)
{
    return g_dbus_connection_call_sync(conn, o.dest.c_str(), PROVIDER_OBJECT_PATH, iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
}

int seed(GDBusConnection *conn, const options &o)
{
    gchar **parts = g_strsplit(o.seed.c_str(), ":", 3);
    if (g_strv_length(parts) != 3) {
        g_strfreev(parts);
        usage("--seed takes TOKEN:COUNT:PREFIX");
    }
    int token = atoi(parts[0]);
    long count = atol(parts[1]);
    std::string prefix = parts[2];
    g_strfreev(parts);
    if (o.unseed) {
        for (long from = 0; from < count; from += 500) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (long i = from; i < std::min(count, from + 500); i++) {
                gchar *name = g_strdup_printf("%s%ld", prefix.c_str(), i);
                g_variant_builder_add(&b, "s", name);
                g_free(name);
            }
            GError *err = nullptr;
            GVariant *r = call(conn, o, PROVIDER_INTERFACE, PROVIDER_DELETE_RULES,
                               g_variant_new("(ias)", token, &b), &err);
            if (!r) {
                fprintf(stderr, "wsd-dbus-bench: DeleteRules %s*: %s\n", prefix.c_str(), err->message);
                g_error_free(err);
                return 1;
            }
            g_variant_unref(r);
        }
        return 0;
    }
    for (long i = 0; i < count; i++) {
        gchar *doc = g_strdup_printf(
            "<CreateRules xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Rule Name=\"%s%ld\" "
            "Type=\"tt:LineDetector\"><tt:Parameters><tt:ElementItem Name=\"Segments\"><tt:Polyline>"
            "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"0.5\" y=\"0.5\"/></tt:Polyline></tt:ElementItem>"
            "</tt:Parameters></tt:Rule></CreateRules>",
            prefix.c_str(), i);
        GError *err = nullptr;
        GVariant *r = call(conn, o, PROVIDER_INTERFACE, PROVIDER_CREATE_RULE, g_variant_new("(is)", token, doc),
                           &err);
        g_free(doc);
        if (!r) {
            fprintf(stderr, "wsd-dbus-bench: CreateRule %s%ld: %s\n", prefix.c_str(), i, err->message);
            g_error_free(err);
            return 1;
        }
        gboolean accepted = FALSE;
        const gchar *reason = nullptr;
        g_variant_get(r, "(b&s)", &accepted, &reason);
        if (!accepted) {
            fprintf(stderr, "wsd-dbus-bench: CreateRule %s%ld refused: %s\n", prefix.c_str(), i, reason);
            g_variant_unref(r);
            return 1;
        }
        g_variant_unref(r);
    }
    return 0;
}

int loop(GDBusConnection *conn, const options &o)
{
    using clk = std::chrono::steady_clock;
    struct method_row {
        const char *option, *iface, *method;
    };
    const method_row methods[] = {{"ping", "org.freedesktop.DBus.Peer", "Ping"},
                                  {"properties", PROVIDER_INTERFACE, PROVIDER_LIST_PROPERTIES},
                                  {"list-rules", PROVIDER_INTERFACE, PROVIDER_LIST_RULES}};
    const method_row *m = nullptr;
    for (const method_row &row : methods)
        if (o.method == row.option)
            m = &row;
    if (!m)
        usage("--method takes ping, properties or list-rules");
    std::vector<uint32_t> lat;
    lat.reserve(1 << 18);
    long errors = 0;
    std::string first_error;
    auto t0 = clk::now();
    auto from = t0 + std::chrono::microseconds(static_cast<long long>(o.warmup_s * 1e6));
    auto until = from + std::chrono::microseconds(static_cast<long long>(o.duration_s * 1e6));
    clk::time_point now;
    while ((now = clk::now()) < until) {
        GError *err = nullptr;
        GVariant *r = call(conn, o, m->iface, m->method, nullptr, &err);
        auto end = clk::now();
        if (!r) {
            errors++;
            if (first_error.empty())
                first_error = err->message;
            g_error_free(err);
        } else {
            g_variant_unref(r);
        }
        if (now >= from)
            lat.push_back(
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - now).count()));
    }
    double secs = std::chrono::duration<double>(clk::now() - std::max(from, t0)).count();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) -> uint32_t {
        return lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * (lat.size() - 1) + 0.5))];
    };
    printf("requests=%zu errors=%ld seconds=%.3f requests_per_s=%.1f p50_us=%u p90_us=%u p99_us=%u max_us=%u "
           "connections=1",
           lat.size(), errors, secs, secs > 0 ? lat.size() / secs : 0.0, pct(0.5), pct(0.9), pct(0.99),
           lat.empty() ? 0 : lat.back());
    if (!first_error.empty()) {
        for (char &c : first_error)
            if (c == '"' || c == '\n')
                c = ' ';
        printf(" first_error=\"%s\"", first_error.c_str());
    }
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Every option takes a value, so arguments are read in pairs. A last argument standing
        // alone is reported as lacking its value, even if its name is unknown.
        if (i + 1 >= argc)
            usage(("missing value for " + a).c_str());
        const char *v = argv[++i];
        if (a == "--bus")
            o.bus = v;
        else if (a == "--dest")
            o.dest = v;
        else if (a == "--method")
            o.method = v;
        else if (a == "--duration")
            o.duration_s = atof(v);
        else if (a == "--warmup")
            o.warmup_s = atof(v);
        else if (a == "--seed")
            o.seed = v;
        else if (a == "--unseed") {
            o.seed = v;
            o.unseed = true;
        } else
            usage(("unknown argument " + a).c_str());
    }
    if (o.bus.empty() || o.dest.empty())
        usage("--bus and --dest are needed");
    GError *err = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        o.bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
        fprintf(stderr, "wsd-dbus-bench: %s: %s\n", o.bus.c_str(), err->message);
        g_error_free(err);
        return 1;
    }
    // The status is kept so that the connection is closed and released before returning.
    int rc = o.seed.empty() ? loop(conn, o) : seed(conn, o);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return rc;
}
