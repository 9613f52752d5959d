/* Test harness shared by the provider and library tests: temporary folders,
 * a private dbus-daemon, the sample-provider binary, and D-Bus helpers.
 * Every process started here is killed when its owner goes out of scope, and
 * also when the test process dies (PR_SET_PDEATHSIG). */
#ifndef TESTS_BUS_HARNESS_H
#define TESTS_BUS_HARNESS_H

#include "rule_provider_dbus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// Checks the condition before the clock, so it runs at least once even with a timeout of 0. A slow
// condition can overrun the timeout, as the clock is read only between calls.
inline bool wait_for(const std::function<bool()> &cond, int timeout_ms = 5000)
{
    // The monotonic clock counts microseconds, hence the factor 1000; setting the system time does
    // not disturb the wait.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!cond()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(10 * 1000);
    }
    return true;
}

// Owns a folder for its own lifetime. It cannot be copied, since the first copy to go would delete
// the folder under the other.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        gchar *p = g_dir_make_tmp("wsd-analytics-XXXXXX", nullptr);
        // An empty path marks a folder that could not be made; the destructor then has nothing to
        // remove.
        path = p ? p : "";
        g_free(p);
    }
    ~temp_dir()
    {
        if (path.empty())
            return;
        // FTW_DEPTH visits a folder's contents before the folder, which remove() needs because it
        // takes only empty ones. FTW_PHYS does not follow symbolic links, so what they point to
        // stays.
        nftw(
            path.c_str(),
            [](const char *f, const struct stat *, int, struct FTW *) {
                return remove(f);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    // Only joins the path; the file need not exist.
    std::string file(const std::string &name) const { return path + "/" + name; }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// Any read error gives the text "<missing>" and no test failure, so it can be called while polling
// for a file. The length is kept, so zero bytes survive.
inline std::string read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr))
        return "<missing>";
    std::string s(data, len);
    g_free(data);
    return s;
}

inline void write_file(const std::string &path, const std::string &text)
{
    // ASSERT_TRUE returns from the function it stands in, so this one must be void. The caller
    // carries on after a failed write, with the failure recorded.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr));
}

/* A child process, killed (SIGKILL) and reaped when dropped. */
struct process {
    // Owned reference; null before a start, after a failed one and once the process has been
    // reaped.
    GSubprocess *proc = nullptr;
    process() = default;
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() { kill(); }

    bool start(const std::vector<std::string> &args, GSubprocessFlags flags = G_SUBPROCESS_FLAGS_NONE)
    {
        // An object holds one process at a time, so a second start ends the earlier one first.
        kill();
        // Borrows the characters of args, which outlive the spawn call. The list must end with a
        // null pointer, and args needs at least the program's name.
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GSubprocessLauncher *l = g_subprocess_launcher_new(flags);
        // Runs in the child before the program is loaded, and the setting survives that step.
        // Linux ties it to the thread that made the child, so start() belongs on a thread that
        // lives as long as the process.
        g_subprocess_launcher_set_child_setup(
            l,
            [](gpointer) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
            },
            nullptr, nullptr);
        GError *err = nullptr;
        proc = g_subprocess_launcher_spawnv(l, argv.data(), &err);
        g_object_unref(l);
        if (!proc) {
            // Records the failure without ending the test; the caller sees false and decides.
            ADD_FAILURE() << "cannot start " << args[0] << ": " << err->message;
            g_error_free(err);
        }
        return proc != nullptr;
    }
    pid_t pid() const
    {
        // GLib gives the pid as text, and null once the process has ended, which becomes 0 here.
        const char *id = proc ? g_subprocess_get_identifier(proc) : nullptr;
        return id ? pid_t(atoi(id)) : 0;
    }
    void signal(int sig)
    {
        if (proc)
            g_subprocess_send_signal(proc, sig);
    }
    /* SIGSTOP, then waits until the process is stopped (a signal takes
     * effect when the process next runs: until then it may still answer). */
    bool pause()
    {
        // Without a running process no signal is sent and no stat file is found, so the wait runs
        // its full 30 s and returns false.
        signal(SIGSTOP);
        std::string stat = "/proc/" + std::to_string(pid()) + "/stat";
        return wait_for(
            [&] {
                /* pid (comm) state ...: the state follows the last ')' */
                std::string s = read_file(stat);
                // The last ')' is searched because the command name may contain one itself: in "12
                // (a) b) T 1" the state T stands two places after the last.
                size_t end = s.rfind(')');
                return end != std::string::npos && end + 2 < s.size() && s[end + 2] == 'T';
            },
            30000);
    }
    /* Waits for the exit; returns the exit status, or -1 for a signal. */
    int wait()
    {
        if (!proc)
            return -1;
        // Blocks without a time limit, so the process must be ending already or do so by itself.
        g_subprocess_wait(proc, nullptr, nullptr);
        // The exit status may be asked for only after a normal exit, hence the check first.
        int status = g_subprocess_get_if_exited(proc) ? g_subprocess_get_exit_status(proc) : -1;
        // Dropping the reference makes a later wait() return -1 and a later kill() do nothing.
        g_clear_object(&proc);
        return status;
    }
    void kill()
    {
        if (!proc)
            return;
        g_subprocess_send_signal(proc, SIGCONT);
        // Sends SIGKILL; wait() then reaps the process and clears proc, so no zombie is left.
        g_subprocess_force_exit(proc);
        wait();
    }
};

/* A private dbus-daemon on a unix socket in its own temporary folder. */
struct test_bus {
    // Declared before the daemon on purpose: members are destroyed in reverse order, so the daemon
    // is dead before its folder is removed.
    temp_dir dir;
    std::string address;
    process daemon;

    // The address is fixed here, but nothing listens on it until start() has returned true.
    test_bus() { address = "unix:path=" + dir.file("bus"); }
    bool start()
    {
        std::string conf = dir.file("bus.conf");
        // The policy lets any connection own any name, send anywhere and watch the messages of
        // others, which the tests' own providers and observers need.
        write_file(conf, "<busconfig><type>session</type><listen>" + address +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        // --nofork keeps the daemon as the direct child, so that signals and the kill reach it.
        // --print-address writes to the piped output read below.
        if (!daemon.start({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address"},
                          GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)))
            return false;
        // Reading the printed line is the wait for the daemon to be ready. If it exits early the
        // pipe closes, the line is null and start() fails.
        GDataInputStream *in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon.proc));
        gchar *line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
        g_object_unref(in);
        bool ok = line && g_str_has_prefix(line, "unix:");
        g_free(line);
        EXPECT_TRUE(ok) << "dbus-daemon printed no address";
        return ok;
    }
    void stop() { daemon.kill(); }

    /* A new private connection of the test's own. */
    GDBusConnection *connect() const
    {
        GError *err = nullptr;
        GDBusConnection *c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        // Null is returned after the failure is recorded; otherwise the caller owns the connection
        // and must unref it.
        if (!c) {
            ADD_FAILURE() << "cannot connect to the test bus: " << err->message;
            g_error_free(err);
        } else {
            // The test process must outlive its bus, since a test may stop the daemon while still
            // connected.
            g_dbus_connection_set_exit_on_close(c, FALSE);
        }
        return c;
    }
};

// A failed call or a timeout of 2 s counts as no owner, so the function can be polled while a
// provider is starting.
inline bool name_has_owner(GDBusConnection *c, const std::string &name)
{
    GVariant *r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Must be a gboolean: GVariant writes a full int for "b", more than a C++ bool holds.
    gboolean has = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
    }
    return has;
}

/* The sample-provider binary on the test bus. */
struct sample_provider {
    process proc;
    std::string suffix;

    /* Starts it and waits until it owns its name. */
    bool start(const test_bus &bus, GDBusConnection *watch, const std::string &name_suffix,
               const std::string &state, const std::vector<std::string> &extra = {})
    {
        suffix = name_suffix;
        std::vector<std::string> args = {
            SAMPLE_PROVIDER_PATH, "--bus", bus.address, "--name", suffix, "--state", state};
        // The extra arguments go last, after the fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        if (!proc.start(args))
            return false;
        // Asks over the watch connection, which has to be on the same bus. Owning the name is the
        // sign that the provider can be called.
        bool up = wait_for([&] {
            return name_has_owner(watch, PROVIDER_BUS_NAME_PREFIX + suffix);
        });
        EXPECT_TRUE(up) << "sample-provider " << suffix << " did not take its name";
        return up;
    }
    void stop()
    {
        // SIGTERM lets the provider shut down by itself, unlike the SIGKILL sent when the object
        // is dropped. The wait after it has no time limit.
        proc.signal(SIGTERM);
        proc.wait();
    }
};

/* Calls a provider method; null (and the error text in *error) on failure. */
inline GVariant *call(GDBusConnection *c, const std::string &suffix, const char *method, GVariant *params,
                      const char *reply_type, std::string *error = nullptr, int timeout_ms = 5000)
{
    GError *err = nullptr;
    // A floating params value is taken over by the call, and null stands for no arguments. A reply
    // of another type than reply_type counts as a failure. The caller unrefs the result.
    GVariant *r = g_dbus_connection_call_sync(
        c, (PROVIDER_BUS_NAME_PREFIX + suffix).c_str(), PROVIDER_OBJECT_PATH, PROVIDER_INTERFACE, method, params,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
    if (!r) {
        // The text is written only on failure, so a string reused between calls keeps its old
        // content after a success.
        if (error)
            *error = err->message;
        g_error_free(err);
    }
    return r;
}

struct listed_rule {
    int token;
    std::string name, type, parameters;
    bool operator==(const listed_rule &o) const
    {
        // Compares the parameters as text, so the same rule written with other spacing is not
        // equal.
        return token == o.token && name == o.name && type == o.type && parameters == o.parameters;
    }
};

// Lets googletest print a rule readably when a comparison fails.
inline std::ostream &operator<<(std::ostream &os, const listed_rule &r)
{
    return os << "{" << r.token << ", " << r.name << ", " << r.type << ", " << r.parameters << "}";
}

inline std::vector<listed_rule> list_rules(GDBusConnection *c, const std::string &suffix)
{
    std::vector<listed_rule> out;
    GVariant *r = call(c, suffix, "ListRules", nullptr, "(a(isss))");
    if (!r) {
        // The empty list returned here looks like a provider without rules; the recorded failure
        // tells the two apart.
        ADD_FAILURE() << "ListRules failed";
        return out;
    }
    GVariantIter *it;
    gint32 token;
    // The "&s" format lends pointers into the reply r. They are copied into the rule's strings in
    // the loop, before r is released.
    const char *n, *t, *p;
    g_variant_get(r, "(a(isss))", &it);
    while (g_variant_iter_next(it, "(i&s&s&s)", &token, &n, &t, &p))
        out.push_back({token, n, t, p});
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
}

/* CreateRule/ModifyRule; returns accepted, the reason in *reason. */
inline bool send_rule(GDBusConnection *c, const std::string &suffix, const char *method, int token,
                      const std::string &doc, std::string *reason = nullptr)
{
    std::string error;
    GVariant *r = call(c, suffix, method, g_variant_new("(is)", token, doc.c_str()), "(bs)", &error);
    // A call that fails returns false just as a refused rule does; only the text in *reason, here
    // the bus error, shows which it was.
    if (!r) {
        if (reason)
            *reason = error;
        return false;
    }
    gboolean ok;
    const char *why;
    g_variant_get(r, "(b&s)", &ok, &why);
    // Copied before the unref below, as why points into r. It is set for an accepted rule too,
    // with whatever text the reply carries.
    if (reason)
        *reason = why;
    g_variant_unref(r);
    return ok;
}

inline std::string rule_doc(const char *root, const std::string &name, const std::string &type,
                            const std::string &params)
{
    // Inserts everything as it stands, so name and type must already be escaped for XML and params
    // must be well-formed elements. The root name is used for both tags and so cannot carry
    // attributes.
    return std::string("<") + root + " xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Rule Name=\"" + name +
           "\" Type=\"" + type + "\"><tt:Parameters>" + params + "</tt:Parameters></tt:Rule></" + root + ">";
}

// Ready to pass as params to rule_doc, whose root element declares the tt prefix used here: a line
// of two points, from (-0.5, 0) to (0.5, 0.25).
inline const char *kSegments = "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" y=\"0\"/>"
                               "<tt:Point x=\"0.5\" y=\"0.25\"/></tt:Polyline></tt:ElementItem>";

} // namespace harness

#endif
