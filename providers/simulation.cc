/* The sample provider's events on the bus (simulation.h): RuleEvent
 * signals, MoveObject and the scene player, on the main loop. */
#include "simulation.h"

#include "provider_error.h"
#include "rule_provider_dbus.h"

#include <glib.h>

#include <cmath>
#include <cstring>

namespace {

// Turns rules and object positions into rule event signals on the bus. Positions come from
// MoveObject calls or from the scene timer, and both pass through move into the evaluator; a
// second timer gives the evaluator the time. Each change works alike: the evaluator fills a list
// of events and emit signals them in order. All of it shares the object behind sim, which lives
// from simulation_start to simulation_stop. The functions called from outside in between test it
// for null, while the callbacks rely on it.
constexpr guint TICK_MS = 100;
/* The counting rules' clock: their report intervals are whole seconds or
 * more. */
constexpr guint CLOCK_MS = 250;

struct simulation_globals {
    GDBusConnection *conn = nullptr;
    std::string path;
    evaluator ev;
    std::vector<scene_object> scene;
    // Monotonic time in microseconds, set just before the scene timer starts.
    gint64 scene_start = 0;
    // For this and the two ids below, 0 means not in use; simulation_stop relies on that.
    guint reg = 0;
    guint timer = 0;
    guint clock = 0;
};

simulation_globals *sim = nullptr;

// The result is floating, and event_tuple's g_variant_new takes it over. An empty list still gives
// a valid a(ss), as the builder knows its type.
GVariant *items(const event_items &list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const auto &i : list)
        g_variant_builder_add(&b, "(ss)", i.first.c_str(), i.second.c_str());
    return g_variant_builder_end(&b);
}

// Stamps the wall-clock time in microseconds at which the tuple is built, so ListProperties
// reports the time of the call and not that of the last change.
GVariant *event_tuple(const rule_event_out &e)
{
    return g_variant_new("(issxs@a(ss)@a(ss)@a(ss))", e.token, e.rule.c_str(), e.topic.c_str(), g_get_real_time(),
                         e.operation.c_str(), items(e.source), items(e.key), items(e.data));
}

void emit(const std::vector<rule_event_out> &events)
{
    // A failed signal is logged and the rest are still sent. The null destination broadcasts to
    // whoever subscribed.
    for (const rule_event_out &e : events) {
        GError *err = nullptr;
        if (!g_dbus_connection_emit_signal(sim->conn, nullptr, sim->path.c_str(), PROVIDER_INTERFACE,
                                           PROVIDER_RULE_EVENT, event_tuple(e), &err)) {
            g_warning("cannot signal a rule event: %s", err->message);
            g_error_free(err);
        }
    }
}

void move(int token, const std::string &object, image_point p)
{
    std::vector<rule_event_out> out;
    evaluator_move(&sim->ev, token, object, p, &out);
    emit(out);
}

// Both ends count as inside: 1 and -1 pass, 1.01 and NaN do not.
bool in_range(double v)
{
    return std::isfinite(v) && v >= -1 && v <= 1;
}

void on_method(GDBusConnection *, const char *, const char *, const char *, const char *method, GVariant *params,
               GDBusMethodInvocation *inv, gpointer)
{
    if (g_strcmp0(method, PROVIDER_MOVE_OBJECT) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    gint32 token;
    const char *object;
    double x, y;
    g_variant_get(params, "(i&sdd)", &token, &object, &x, &y);
    if (!*object || !in_range(x) || !in_range(y)) {
        g_dbus_method_invocation_return_dbus_error(inv, PROVIDER_ERROR_INVALID_ARGS,
                                                   "object id empty or position outside [-1, 1]");
        return;
    }
    // The move's events are queued before the answer, so they leave ahead of it.
    move(token, object, {x, y});
    g_dbus_method_invocation_return_value(inv, nullptr);
}

gboolean on_tick(gpointer)
{
    // The position follows from the elapsed time and not from a step per tick, so a late tick
    // causes no lasting drift. 2500000 microseconds after the start, t is 2.5.
    double t = double(g_get_monotonic_time() - sim->scene_start) / 1e6;
    for (const scene_object &o : sim->scene)
        move(o.token, o.id, scene_position(o, t));
    return G_SOURCE_CONTINUE;
}

gboolean on_clock(gpointer)
{
    GDateTime *now = g_date_time_new_now_local();
    // Seconds since local midnight: 14:30:05 gives 50400 + 1800 + 5 = 52205. The evaluator also
    // gets the monotonic time, which does not jump when the wall clock is set.
    double second = g_date_time_get_hour(now) * 3600 + g_date_time_get_minute(now) * 60 +
                    g_date_time_get_seconds(now);
    g_date_time_unref(now);
    std::vector<rule_event_out> out;
    evaluator_tick(&sim->ev, g_get_monotonic_time(), second, &out);
    emit(out);
    return G_SOURCE_CONTINUE;
}

double distance(image_point a, image_point b)
{
    return std::hypot(b.x - a.x, b.y - a.y);
}

} // namespace

// Stops at the first problem. Objects read before it stay in *out, so a caller may use the result
// only on success.
bool parse_scene(const std::string &text, std::vector<scene_object> *out, GError **error)
{
    out->clear();
    gchar **lines = g_strsplit(text.c_str(), "\n", -1);
    std::string problem;
    for (int n = 0; lines[n] && problem.empty(); n++) {
        std::string line = lines[n];
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        // Strips in place, which also drops the carriage return of a CRLF line. Repeated blanks
        // give empty words, which the loop below leaves out.
        gchar **words = g_strsplit_set(g_strstrip(&line[0]), " \t", -1);
        std::vector<std::string> w;
        for (gchar **p = words; *p; p++)
            if (**p)
                w.push_back(*p);
        g_strfreev(words);
        if (w.empty())
            continue;
        std::string where = "line " + std::to_string(n + 1) + ": ";
        scene_object o;
        char *end = nullptr;
        // Six words are the keyword, token, id, seconds and the two points a path needs at least.
        if (w[0] != "object" || w.size() < 6) {
            problem = where + "expected: object TOKEN ID SECONDS X,Y X,Y ...";
            break;
        }
        long token = strtol(w[1].c_str(), &end, 10);
        if (*end || token < G_MININT32 || token > G_MAXINT32) {
            problem = where + "bad token";
            break;
        }
        o.token = int(token);
        o.id = w[2];
        o.seconds = g_ascii_strtod(w[3].c_str(), &end);
        // Written as !(x > 0) so that NaN is refused too.
        if (*end || !(o.seconds > 0) || !std::isfinite(o.seconds)) {
            problem = where + "bad SECONDS";
            break;
        }
        for (size_t i = 4; i < w.size() && problem.empty(); i++) {
            const char *s = w[i].c_str();
            image_point p;
            // g_ascii_strtod ignores the locale, so the decimal mark is a point and the comma can
            // separate the coordinates. In "0.5,-1" the first call stops at the comma and the
            // second at the end.
            p.x = g_ascii_strtod(s, &end);
            if (*end != ',') {
                problem = where + "bad point " + w[i];
                break;
            }
            p.y = g_ascii_strtod(end + 1, &end);
            if (*end || !in_range(p.x) || !in_range(p.y))
                problem = where + "bad point " + w[i];
            o.path.push_back(p);
        }
        if (problem.empty())
            out->push_back(o);
    }
    g_strfreev(lines);
    if (problem.empty())
        return true;
    g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_REFUSED, "%s", problem.c_str());
    return false;
}

// Finds the distance covered in the current round and walks the legs until it is used up. For the
// path 0,0 1,0 with 8 seconds, the round is 2 long; at t = 6 the distance is 1.5, the first leg
// takes 1, and half of the way back gives 0.5,0.
image_point scene_position(const scene_object &o, double t)
{
    size_t n = o.path.size();
    if (n == 0)
        return {};
    double total = 0;
    for (size_t i = 0; i < n; i++)
        total += distance(o.path[i], o.path[(i + 1) % n]);
    // All points coincide, so there is no leg to walk along.
    if (total <= 0)
        return o.path[0];
    double phase = std::fmod(t / o.seconds, 1.0);
    // fmod keeps the sign of t, so a negative time is moved into the round.
    if (phase < 0)
        phase += 1;
    double along = phase * total;
    for (size_t i = 0; i < n; i++) {
        image_point a = o.path[i], b = o.path[(i + 1) % n];
        double d = distance(a, b);
        // The test of d skips the leg between two equal points, where the division would be 0 / 0.
        if (along <= d && d > 0) {
            double f = along / d;
            return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        }
        along -= d;
    }
    // Reached when rounding leaves a little distance after the last leg, which ends at this point.
    return o.path[0];
}

// Keeps conn without taking a reference, so simulation_stop must run before the caller lets it go.
bool simulation_start(GDBusConnection *conn, const char *path, bool movable, std::vector<scene_object> scene,
                      const std::vector<rule_record> &rules, const video_bounds &bounds, GError **error)
{
    sim = new simulation_globals;
    sim->conn = conn;
    sim->path = path;
    sim->scene = std::move(scene);
    sim->ev.bounds = bounds;
    if (movable) {
        GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(PROVIDER_INTROSPECTION_XML, nullptr);
        GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
        sim->reg = g_dbus_connection_register_object(
            conn, path, g_dbus_node_info_lookup_interface(info, PROVIDER_SIMULATION_INTERFACE), &vtable, nullptr,
            nullptr, error);
        g_dbus_node_info_unref(info);
        if (!sim->reg)
            return false;
    }
    std::vector<rule_event_out> out;
    evaluator_set_rules(&sim->ev, rules, &out);
    emit(out);
    // Runs with or without a scene, since the counting rules depend on time and not only on moves.
    sim->clock = g_timeout_add(CLOCK_MS, on_clock, nullptr);
    if (!sim->scene.empty()) {
        sim->scene_start = g_get_monotonic_time();
        sim->timer = g_timeout_add(TICK_MS, on_tick, nullptr);
        g_message("playing a scene of %zu object(s)", sim->scene.size());
    }
    return true;
}

void simulation_rule_stored(const rule_record &rule)
{
    if (!sim)
        return;
    std::vector<rule_event_out> out;
    evaluator_put_rule(&sim->ev, rule, &out);
    emit(out);
}

void simulation_rules_deleted(int token, const std::vector<std::string> &names)
{
    if (!sim)
        return;
    std::vector<rule_event_out> out;
    evaluator_delete_rules(&sim->ev, token, names, &out);
    emit(out);
}

GVariant *simulation_properties(void)
{
    GVariantBuilder b;
    // Must spell the same tuple type as event_tuple builds. Without a simulation the answer is an
    // empty array.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(issxsa(ss)a(ss)a(ss))"));
    std::vector<rule_event_out> out;
    if (sim)
        evaluator_properties(sim->ev, &out);
    for (const rule_event_out &e : out)
        g_variant_builder_add_value(&b, event_tuple(e));
    return g_variant_new("(a(issxsa(ss)a(ss)a(ss)))", &b);
}

GVariant *simulation_objects(int token)
{
    static_assert(contract_types_are(PROVIDER_LIST_OBJECTS_OUT, "(a(sdd))"), "the answer built here");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sdd)"));
    if (sim) {
        size_t n = 0;
        // Keys are ordered by token, then id, and the empty string sorts first, so this finds the
        // token's first object. The loop ends at the next token or at the limit.
        auto it = sim->ev.objects.lower_bound({token, std::string()});
        for (; it != sim->ev.objects.end() && it->first.first == token && n < SIMULATION_MAX_LISTED; ++it, n++)
            g_variant_builder_add(&b, "(sdd)", it->first.second.c_str(), it->second.x, it->second.y);
    }
    return g_variant_new("(a(sdd))", &b);
}

void simulation_stop(void)
{
    if (!sim)
        return;
    // The timers go before the delete because their callbacks use sim unchecked.
    if (sim->timer)
        g_source_remove(sim->timer);
    if (sim->clock)
        g_source_remove(sim->clock);
    if (sim->reg)
        g_dbus_connection_unregister_object(sim->conn, sim->reg);
    delete sim;
    sim = nullptr;
}
