/* sample-provider: a rule provider application serving standard ONVIF rule
 * types on the bus (protocol: docs/provider-dbus.md). It checks every rule
 * document it is sent, holds a bounded number of rules, each within the
 * bounds of a rule (rule_document_check.h), and keeps them in a state file and a
 * journal of the changes since (rule_store.h): a change is on disk before it
 * is answered. A refusal is a D-Bus error whose name says its cause. */
#include "media_conf.h"
#include "provider_error.h"
#include "rule_document_check.h"
#include "rule_provider_dbus.h"
#include "rule_store.h"
#include "rule_types.h"
#include "simulation.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks rules sent over D-Bus, stores them and passes each stored change on to the simulation.
// main fills the one global state from the command line, the media configuration and the state
// file before it exports the object, because the handlers use that state without asking whether it
// is ready. From then on on_method runs on the main loop and takes a create or modify through
// check, store and simulation in that order; a failed step skips the later ones. A signal, a lost
// connection or a lost name quits the loop, and main then tears down and returns exit_code.
struct provider_globals {
    // Counts the rules of all tokens together: create compares it with the size of the whole
    // store. With 0, no rule can be created.
    size_t max_rules = 256;
    rule_bounds bounds;
    // Pointers, not copies: by default they point into the vector that all_rule_types returns, so
    // its elements must stay in place while the provider runs.
    std::vector<const rule_type *> served;
    video_bounds source; /* the video source's Bounds: motion regions are given in its pixels */
    rule_store store;
    GMainLoop *loop = nullptr;
    // Stays 0 when a signal ends the loop; on_closed and on_name_lost set it to 1 before they
    // quit.
    int exit_code = 0;
};

provider_globals state;

/* Stores the rule (new or replacing the one of its name), then holds it. */
bool commit(const rule_record &r, GError **error)
{
    // The store goes first, so that the simulation raises no events for a rule whose caller is
    // told that it was refused.
    if (!store_put(&state.store, r, error)) {
        // Only the message changes here. Domain and code stay as store_put set them, and
        // refusal_error_name needs both to choose the D-Bus error.
        g_prefix_error(error, "cannot store the rules: ");
        return false;
    }
    // Events raised here are queued on the connection before answer sends the reply, so the two
    // leave in that order.
    simulation_rule_stored(r);
    return true;
}

/* A rule name as the log shows it: its first LOGGED_NAME_CHARS characters. */
constexpr long LOGGED_NAME_CHARS = 64;

/* The D-Bus error that says why a create or modify was refused. */
const char *refusal_error_name(const GError *error)
{
    // Codes mean something only within their domain, since another domain may use the same
    // numbers. An error of another domain, or a code not listed here such as
    // SAMPLE_PROVIDER_ERROR_REFUSED, ends as an invalid rule.
    if (error->domain == SAMPLE_PROVIDER_ERROR) {
        switch (error->code) {
        case SAMPLE_PROVIDER_ERROR_OVER_BOUND:
            return PROVIDER_ERROR_OVER_BOUND;
        case SAMPLE_PROVIDER_ERROR_FULL:
            return PROVIDER_ERROR_FULL;
        case SAMPLE_PROVIDER_ERROR_STORAGE:
            return PROVIDER_ERROR_STORAGE_FAILED;
        default:
            break;
        }
    }
    return PROVIDER_ERROR_INVALID_RULE;
}

/* The answer of a create or modify: (true, "") when accepted (error null),
 * else the D-Bus error of its cause with the reason as its message. */
void answer(GDBusMethodInvocation *inv, const char *method, int token, const std::string &name,
            const GError *error)
{
    // A refusal goes back with its reason to the daemon, which logs it (with
    // a rate limit): here it is a debugging line (G_MESSAGES_DEBUG=all), so
    // a client sending bad rules in a loop cannot fill the folder this log
    // shares with the state file. The line is written after the answer is
    // on its way: the caller waits for the answer, not for the log.
    if (error)
        g_dbus_method_invocation_return_dbus_error(inv, refusal_error_name(error), error->message);
    else
        g_dbus_method_invocation_return_value(inv, g_variant_new("(bs)", TRUE, ""));
    // A name is logged cut: a client cannot make the log grow by more than a
    // line's worth per rule.
    const std::string shown = text_cut(name, LOGGED_NAME_CHARS);
    if (!error)
        g_message("%s %s (token %d) accepted", method, shown.c_str(), token);
    else
        g_info("%s%s%s (token %d) refused: %s", method, name.empty() ? "" : " ", shown.c_str(), token,
               error->message);
}

// The attribute makes the compiler check the arguments from the fourth on against the format in
// the third. It stands on a separate declaration because GCC does not accept it in this place on a
// definition.
bool refuse(GError **error, int code, const char *format, ...) G_GNUC_PRINTF(3, 4);
// Sets the error and returns false, so that a caller can refuse in a single return statement.
// g_propagate_error takes the new error over, and frees it if the caller passed null.
bool refuse(GError **error, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_propagate_error(error, g_error_new_valist(SAMPLE_PROVIDER_ERROR, code, format, args));
    va_end(args);
    return false;
}

// Adds a rule if the document passes, the name is free under this token and there is room, tested
// in that order: a name already in use is reported as such even when the store is full. The check
// fills *r, whose name the caller logs on failure too.
bool create(int token, const char *document, rule_record *r, GError **error)
{
    if (!check_rule_document(document, "CreateRules", state.served, r, error, state.bounds, state.source))
        return false;
    // store_find gives a negative result when nothing matches. Names are looked up per token, so
    // the same name may be held under another one.
    if (store_find(&state.store, token, r->name) >= 0)
        return refuse(error, SAMPLE_PROVIDER_ERROR_REFUSED, "a rule of that name exists");
    // The new rule is not in the store yet, hence >=: with a limit of 256 and 256 rules held, the
    // next one is refused. main does not compare the loaded rules with the limit, so more than
    // max_rules may be held, and that is refused here as well.
    if (state.store.rules.size() >= state.max_rules)
        return refuse(error, SAMPLE_PROVIDER_ERROR_FULL, "too many rules (at most %zu)", state.max_rules);
    // check_rule_document is not given the token, so it has to be set before commit; the store
    // finds rules by token and name.
    r->token = token;
    return commit(*r, error);
}

// Replaces a rule that must already be held under this token. The number of rules stays the same,
// so there is no test against max_rules and a full store can still be modified.
bool modify(int token, const char *document, rule_record *r, GError **error)
{
    if (!check_rule_document(document, "ModifyRules", state.served, r, error, state.bounds, state.source))
        return false;
    if (store_find(&state.store, token, r->name) < 0)
        return refuse(error, SAMPLE_PROVIDER_ERROR_REFUSED, "no such rule");
    r->token = token;
    return commit(*r, error);
}

void create_or_modify(GDBusMethodInvocation *inv, const char *method, int token, const char *document)
{
    // Lives here, not in create or modify, so that the name is at hand for the log line after a
    // refusal.
    rule_record r;
    GError *error = nullptr;
    // on_method lets just two methods through to here, so whatever is not a create is a modify.
    bool is_create = g_strcmp0(method, PROVIDER_CREATE_RULE) == 0;
    if (is_create ? create(token, document, &r, &error) : modify(token, document, &r, &error))
        answer(inv, method, token, r.name, nullptr);
    else
        answer(inv, method, token, r.name, error);
    // Must follow answer, which reads the message. It does nothing on null, so an accepted rule
    // needs no case of its own.
    g_clear_error(&error);
}

// Hands the whole list to the store in one call, so the names share one success or failure. A call
// that removes nothing still gets the normal empty answer and is logged with a count of 0.
void delete_rules(GDBusMethodInvocation *inv, int token, GVariant *names)
{
    std::vector<std::string> list;
    GVariantIter iter;
    const char *name;
    size_t removed = 0;
    g_variant_iter_init(&iter, names);
    // The & lends the string from the variant, so nothing is freed here; push_back makes the copy
    // that the list keeps.
    while (g_variant_iter_next(&iter, "&s", &name))
        list.push_back(name);
    GError *error = nullptr;
    if (!store_delete(&state.store, token, list, &removed, &error)) {
        g_warning("DeleteRules (token %d) refused: cannot store the rules: %s", token, error->message);
        g_dbus_method_invocation_return_dbus_error(
            inv, PROVIDER_ERROR_STORAGE_FAILED,
            (std::string("cannot store the rules: ") + error->message).c_str());
        g_error_free(error);
        return;
    }
    // The list may contain names that were not held; the simulation ignores those. With nothing
    // removed there is nothing to tell it.
    if (removed)
        simulation_rules_deleted(token, list);
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_message("DeleteRules (token %d): %zu rule(s) deleted", token, removed);
}

// Serves the calls of the provider interface. Each branch has to finish the invocation exactly
// once, or the caller waits until its timeout. GLib compares the arguments with the introspection
// XML before it calls this, so the g_variant_get formats below must agree with that XML.
void on_method(GDBusConnection *, const char *, const char *, const char *, const char *method, GVariant *params,
               GDBusMethodInvocation *inv, gpointer)
{
    if (g_strcmp0(method, PROVIDER_GET_RULE_TYPES) == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(sssss)"));
        for (const rule_type *t : state.served)
            g_variant_builder_add(&b, "(sssss)", t->type, rule_description(*t, state.max_rules).c_str(),
                                  rule_options(*t, state.source).c_str(), t->options_name, t->options_type);
        // g_variant_new ends the builder's array and releases the builder, so b needs no clean-up
        // of its own.
        g_dbus_method_invocation_return_value(inv, g_variant_new(PROVIDER_GET_RULE_TYPES_OUT, &b));
    } else if (g_strcmp0(method, PROVIDER_LIST_RULES) == 0) {
        // Lists the rules of all tokens in the store's order; the token leads each tuple so that a
        // client can tell them apart.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(isss)"));
        for (const rule_record &r : state.store.rules)
            g_variant_builder_add(&b, "(isss)", r.token, r.name.c_str(), r.type.c_str(), r.parameters.c_str());
        g_dbus_method_invocation_return_value(inv, g_variant_new(PROVIDER_LIST_RULES_OUT, &b));
    } else if (g_strcmp0(method, PROVIDER_LIST_PROPERTIES) == 0) {
        g_dbus_method_invocation_return_value(inv, simulation_properties());
    } else if (g_strcmp0(method, PROVIDER_LIST_OBJECTS) == 0) {
        // Ties the literal format below to the contract: if the contract's type changes, the build
        // stops here instead of g_variant_get reading the arguments wrongly.
        static_assert(contract_types_are(PROVIDER_LIST_OBJECTS_IN, "(i)"), "ListObjects takes a token");
        gint32 token;
        g_variant_get(params, "(i)", &token);
        g_dbus_method_invocation_return_value(inv, simulation_objects(token));
    } else if (g_strcmp0(method, PROVIDER_CREATE_RULE) == 0 || g_strcmp0(method, PROVIDER_MODIFY_RULE) == 0) {
        gint32 token;
        const char *document;
        g_variant_get(params, "(i&s)", &token, &document);
        create_or_modify(inv, method, token, document);
    } else if (g_strcmp0(method, PROVIDER_DELETE_RULES) == 0) {
        gint32 token;
        GVariant *names;
        // The @ gives a new reference to the array, hence the unref below, which must wait until
        // delete_rules has copied the strings.
        g_variant_get(params, "(i@as)", &token, &names);
        delete_rules(inv, token, names);
        g_variant_unref(names);
    } else {
        // GLib itself turns away methods that the interface does not declare, so this answers a
        // declared method that has no branch above.
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Quits the loop instead of exiting, so that main still reaches store_wait. The error can be null,
// hence the two tests.
void on_closed(GDBusConnection *, gboolean, GError *error, gpointer)
{
    g_printerr("sample-provider: lost the bus connection%s%s\n", error ? ": " : "", error ? error->message : "");
    state.exit_code = 1;
    g_main_loop_quit(state.loop);
}

// Runs when the name is already taken, because main asks for it without queueing, and also when it
// is lost later.
void on_name_lost(GDBusConnection *, const char *name, gpointer)
{
    g_printerr("sample-provider: cannot own the bus name %s\n", name);
    state.exit_code = 1;
    g_main_loop_quit(state.loop);
}

// GLib calls this from the main loop and not in signal context, so ordinary calls are allowed.
// Keeping the source means that a second SIGTERM during the teardown does not kill the process.
gboolean on_signal(gpointer)
{
    g_main_loop_quit(state.loop);
    return G_SOURCE_CONTINUE;
}

/* The command line. */
struct provider_options {
    // Null means that the option was not given. The parser allocates these strings and the
    // destructor frees them; copying is deleted because two copies would free the same strings.
    gchar *bus = nullptr, *name = nullptr, *state_file = nullptr, *types = nullptr;
    gchar *scene_file = nullptr, *media_conf = nullptr;
    // The parser writes only the options it finds, so these values are the defaults. The help
    // texts in parse_options repeat them and must change with them.
    gint max_rules = 256, compact_kib = 256;
    gint max_name_chars = 256, max_value_bytes = 4096, max_items = 64, max_elements = 64, max_document_kib = 16;
    gboolean simulate = FALSE;
    provider_options() = default;
    provider_options(const provider_options &) = delete;
    provider_options &operator=(const provider_options &) = delete;
    ~provider_options()
    {
        for (gchar *p : {bus, name, state_file, types, scene_file, media_conf})
            g_free(p);
    }
};

bool parse_options(int *argc, char ***argv, provider_options *o, GError **error)
{
    // The parser writes through these pointers straight into *o. The entry of nulls at the end
    // marks the end of the array for GLib.
    GOptionEntry entries[] = {
        {"bus", 0, 0, G_OPTION_ARG_STRING, &o->bus, "D-Bus address to connect to (default: the system bus)",
         "ADDRESS"},
        {"name", 0, 0, G_OPTION_ARG_STRING, &o->name,
         "bus name suffix after the providers' name prefix (default: Sample)", "SUFFIX"},
        {"state", 0, 0, G_OPTION_ARG_FILENAME, &o->state_file, "state file holding the rules (required)", "FILE"},
        {"max-rules", 0, 0, G_OPTION_ARG_INT, &o->max_rules, "most rules held at once (default: 256)", "N"},
        {"max-name-chars", 0, 0, G_OPTION_ARG_INT, &o->max_name_chars,
         "longest rule name or parameter name, in characters (default: 256)", "N"},
        {"max-value-bytes", 0, 0, G_OPTION_ARG_INT, &o->max_value_bytes,
         "largest value of one parameter, in bytes (default: 4096)", "N"},
        {"max-items", 0, 0, G_OPTION_ARG_INT, &o->max_items, "most items in a rule's parameters (default: 64)",
         "N"},
        {"max-elements", 0, 0, G_OPTION_ARG_INT, &o->max_elements,
         "most elements inside a rule's parameter items, in all (default: 64)", "N"},
        {"max-document-kib", 0, 0, G_OPTION_ARG_INT, &o->max_document_kib,
         "largest rule document, in KiB (default: 16)", "KIB"},
        {"compact-kib", 0, 0, G_OPTION_ARG_INT, &o->compact_kib,
         "journal size that starts folding it into the state file (default: 256, or the state file's size when larger)",
         "KIB"},
        {"types", 0, 0, G_OPTION_ARG_STRING, &o->types, "comma-separated rule types to serve (default: all)",
         "LIST"},
        {"simulate", 0, 0, G_OPTION_ARG_NONE, &o->simulate,
         "take object positions from MoveObject calls (testing only)", nullptr},
        {"scene", 0, 0, G_OPTION_ARG_FILENAME, &o->scene_file,
         "play the looping scene of FILE (implies --simulate)", "FILE"},
        {"media-conf", 0, 0, G_OPTION_ARG_FILENAME, &o->media_conf,
         "the device's media configuration, for the video source's Bounds (default: /etc/ws/onvif/media/media.conf)",
         "FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext *octx = g_option_context_new("- sample analytics rule provider");
    g_option_context_add_main_entries(octx, entries, nullptr);
    bool ok = g_option_context_parse(octx, argc, argv, error);
    g_option_context_free(octx);
    return ok;
}

/* The objects of a scene file (--scene). */
bool read_scene(const char *file, std::vector<scene_object> *scene, GError **error)
{
    gchar *text = nullptr;
    if (!g_file_get_contents(file, &text, nullptr, error)) {
        g_prefix_error(error, "--scene: ");
        return false;
    }
    bool parsed = parse_scene(text, scene, error);
    g_free(text);
    if (!parsed)
        g_prefix_error(error, "--scene %s: ", file);
    return parsed;
}

// Returns a reference that the caller must drop, or null. With an explicit address both flags are
// needed: one runs the client side of the authentication, the other greets the bus to get a unique
// name, without which no name can be owned. g_bus_get_sync does both by itself.
GDBusConnection *connect_bus(const char *address, GError **error)
{
    GDBusConnection *conn = address ? g_dbus_connection_new_for_address_sync(
                                          address,
                                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          nullptr, nullptr, error)
                                    : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!conn)
        g_prefix_error(error, "cannot connect to the bus: ");
    return conn;
}

/* Exports the provider interface on its object; 0 (and *error) when it
 * cannot. */
guint export_provider(GDBusConnection *conn, GError **error)
{
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(PROVIDER_INTROSPECTION_XML, nullptr);
    GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    // Registration copies the vtable and takes its own reference to the interface description, so
    // the local vtable may go out of scope and info can be released at once.
    guint reg = g_dbus_connection_register_object(conn, PROVIDER_OBJECT_PATH,
                                                  g_dbus_node_info_lookup_interface(info, PROVIDER_INTERFACE),
                                                  &vtable, nullptr, nullptr, error);
    g_dbus_node_info_unref(info);
    if (!reg)
        g_prefix_error(error, "cannot export %s: ", PROVIDER_OBJECT_PATH);
    return reg;
}

/* Says why the provider does not start (and frees the error); returns the
 * exit status. */
int stop_with(int status, GError *error, const char *after = "")
{
    g_printerr("sample-provider: %s%s\n", error->message, after);
    g_error_free(error);
    return status;
}

int stop_with(int status, const char *text)
{
    g_printerr("sample-provider: %s\n", text);
    return status;
}

} // namespace

// Returns 2 when the command line, the scene or the media configuration is refused, 1 when the
// state file, the bus or an export fails, and otherwise exit_code.
int main(int argc, char **argv)
{
    provider_options o;
    GError *err = nullptr;
    if (!parse_options(&argc, &argv, &o, &err))
        return stop_with(2, err, " (see --help)");
    if (!o.state_file || !*o.state_file)
        return stop_with(2, "--state FILE is required (see --help)");
    if (o.max_rules < 0 || o.compact_kib < 1)
        return stop_with(2, "--max-rules must not be negative, --compact-kib must be positive");
    // These tests come before the casts to size_t, where a negative number would become a huge
    // bound. The upper limit keeps the product in bytes at 1048576 * 1024, which is 2^30.
    if (o.max_name_chars < 1 || o.max_value_bytes < 1 || o.max_items < 1 || o.max_elements < 1 ||
        o.max_document_kib < 1 || o.max_document_kib > 1024 * 1024)
        return stop_with(2, "--max-name-chars, --max-value-bytes, --max-items, --max-elements and "
                            "--max-document-kib must be positive (--max-document-kib at most 1048576)");
    state.bounds = rule_bounds{size_t(o.max_name_chars), size_t(o.max_value_bytes), size_t(o.max_items),
                               size_t(o.max_elements), size_t(o.max_document_kib) * 1024};
    std::string suffix = o.name ? o.name : "Sample";
    std::string well_known = PROVIDER_BUS_NAME_PREFIX + suffix;
    if (suffix.empty() || !g_dbus_is_name(well_known.c_str()))
        return stop_with(2, ("'" + suffix + "' is not a valid bus name suffix").c_str());
    state.max_rules = size_t(o.max_rules);
    if (o.types) {
        if (!select_rule_types(o.types, &state.served, &err)) {
            g_prefix_error(&err, "--types: ");
            return stop_with(2, err);
        }
    } else {
        // The loop variable has to be a reference: with a copy, served would hold addresses of
        // objects that are gone after each turn.
        for (const rule_type &t : all_rule_types())
            state.served.push_back(&t);
    }
    std::vector<scene_object> scene;
    if (o.scene_file && !read_scene(o.scene_file, &scene, &err))
        return stop_with(2, err);
    // Must come before open_store: the upgrade_v1 callback set below reads state.source when it
    // runs, not when it is set.
    if (!read_video_bounds(o.media_conf ? o.media_conf : DEFAULT_MEDIA_CONF, &state.source, &err)) {
        g_prefix_error(&err, "--media-conf: ");
        return stop_with(2, err);
    }

    state.store.compact_bytes = size_t(o.compact_kib) * 1024;
    state.store.upgrade_v1 = [](rule_record *r) {
        region_to_bounds(r, state.source);
    };
    bool missing = false;
    size_t replayed = 0;
    // A store that cannot be opened ends the start, so the provider does not run with an empty set
    // of rules in its place. A missing file is no failure and only changes the log line.
    if (!open_store(&state.store, o.state_file, &missing, &replayed, &err)) {
        g_prefix_error(&err, "state file %s is damaged: ", o.state_file);
        return stop_with(1, err, "; not starting (the file is left as it is)");
    }
    if (missing)
        g_message("no state file %s yet, starting with no rules", o.state_file);
    else
        g_message("%zu rule(s) loaded from %s (%zu change(s) replayed from its journal)",
                  state.store.rules.size(), o.state_file, replayed);

    GDBusConnection *conn = connect_bus(o.bus, &err);
    if (!conn)
        return stop_with(1, err);
    // By default the shared system bus connection ends the process when the bus closes it. With
    // that off, on_closed decides what happens.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    // Created before the handlers are connected, since they quit this loop.
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(conn, "closed", G_CALLBACK(on_closed), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);

    // Calls are delivered through the main loop, which is not running yet, so on_method cannot run
    // before simulation_start is done.
    guint reg = export_provider(conn, &err);
    if (!reg)
        return stop_with(1, err);
    if (!simulation_start(conn, PROVIDER_OBJECT_PATH, o.simulate || o.scene_file, std::move(scene),
                          state.store.rules, state.source, &err)) {
        g_prefix_error(&err, "cannot export the simulation interface: ");
        return stop_with(1, err);
    }
    /* The object is exported before the name is taken: whoever sees the name
     * can call at once. */
    guint own = g_bus_own_name_on_connection(conn, well_known.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             nullptr, on_name_lost, nullptr, nullptr);
    g_message("serving %zu rule type(s) as %s", state.served.size(), well_known.c_str());
    g_main_loop_run(state.loop);

    // The name goes first, so that clients stop finding the provider, then the timers and objects
    // that use the connection, and the connection itself last.
    g_bus_unown_name(own);
    simulation_stop();
    g_dbus_connection_unregister_object(conn, reg);
    // GLib queues answers and signals and writes them from another thread; without the flush the
    // last ones could be lost at exit.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_loop_unref(state.loop);
    store_wait(&state.store);
    return state.exit_code;
}
