/* A rule provider written for the tests: it serves given rule types and
 * rules, records every call it gets, and can refuse, fail, answer with the
 * wrong type or never answer. It runs on a thread of its own. */
#ifndef TESTS_FAKE_PROVIDER_H
#define TESTS_FAKE_PROVIDER_H

#include "bus_harness.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace harness {

// One recorded call. Which fields are filled depends on the arguments: names for DeleteRules,
// document for a token with a string, otherwise the token at most. The queries GetRuleTypes,
// ListRules and ListProperties are not recorded.
struct fake_call {
    std::string method;
    int token;
    std::string document;
    std::vector<std::string> names;
};

// The test thread calls start(), stop() and recorded(); run() and on_method() work on the
// provider's own thread. types, rules and publish are read there without m, so fill them in before
// start().
struct fake_provider {
    // The mode shapes the answers to recorded calls only. The queries are answered the same way in
    // each mode, so even a SILENT provider can be discovered.
    enum mode_kind { ACCEPT, REFUSE, ERROR_REPLY, WRONG_TYPE, SILENT };

    std::string suffix;
    mode_kind mode = ACCEPT;
    std::vector<std::string> types;
    std::vector<listed_rule> rules;
    /* When set: the (description, options) published for a rule type. */
    std::function<std::pair<std::string, std::string>(const std::string &type)> publish;

    std::mutex m;
    std::vector<fake_call> calls;
    // Invocations left unanswered in SILENT mode, guarded by m like calls. run() answers them when
    // the loop ends, which also releases them.
    std::vector<GDBusMethodInvocation *> held;

    GThread *thread = nullptr;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::string address;
    // Set on the provider's thread and polled by start() on the caller's, hence atomic.
    std::atomic<bool> owned{false};
    std::atomic<bool> failed{false};

    fake_provider(std::string s, mode_kind md, std::vector<std::string> t)
        : suffix(std::move(s)), mode(md), types(std::move(t))
    {
    }
    ~fake_provider() { stop(); }

    // Returns true once the bus name is owned. A failed connection or a name already taken sets
    // failed, which ends the wait early instead of letting it time out.
    bool start(const std::string &bus_address)
    {
        address = bus_address;
        ctx = g_main_context_new();
        loop = g_main_loop_new(ctx, FALSE);
        // The context and the loop must exist by now, because run() uses both as soon as the
        // thread starts.
        thread = g_thread_new("fake-provider", run, this);
        bool up = wait_for([&] {
                      return owned.load() || failed.load();
                  }) &&
                  owned;
        EXPECT_TRUE(up) << "fake provider " << suffix << " did not take its name";
        return up;
    }

    // Does nothing when no thread is running, so the destructor may follow an explicit stop().
    void stop()
    {
        if (!thread)
            return;
        // The quit is sent through the context because g_main_loop_quit() has no lasting effect on
        // a loop that is not running yet; an idle source waits until it is. If run() gave up
        // before its loop, the source is never dispatched and the join returns at once.
        GSource *s = g_idle_source_new();
        g_source_set_callback(
            s,
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop *>(l));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(s, ctx);
        g_source_unref(s);
        // Joined before the loop and the context are released, as run() uses both until it
        // returns.
        g_thread_join(thread);
        thread = nullptr;
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
        owned = false;
    }

    // Returns a copy made under m, so a test can walk through it while further calls come in.
    std::vector<fake_call> recorded()
    {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }

private:
    /* The provider interface, or for WrongType one whose CreateRule and
     * ModifyRule answer (s) instead of (bs). */
    std::string introspection() const
    {
        std::string xml = PROVIDER_INTROSPECTION_XML;
        const std::string accepted = "<arg name=\"accepted\" type=\"b\" direction=\"out\"/>";
        // GDBus checks a reply against the introspection data and would not send (s) where (bs) is
        // declared, so the declaration has to change too. Each pass removes one match, so the loop
        // ends when none is left; in the other modes the text stays as it is.
        for (size_t at; mode == WRONG_TYPE && (at = xml.find(accepted)) != std::string::npos;)
            xml.erase(at, accepted.size());
        return xml;
    }

    // Runs on the provider's thread. The three queries are answered first and return; whatever is
    // left is recorded and then answered as the mode says.
    static void on_method(GDBusConnection *, const char *, const char *, const char *, const char *method,
                          GVariant *params, GDBusMethodInvocation *inv, gpointer data)
    {
        auto *self = static_cast<fake_provider *>(data);
        std::string name = method;
        if (name == "GetRuleTypes") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(sssss)"));
            for (const std::string &t : self->types) {
                std::string desc = "<tt:RuleDescription xmlns:tt=\"http://www.onvif.org/ver10/schema\" Name=\"" +
                                   t + "\"><tt:Parameters/></tt:RuleDescription>";
                std::string options;
                // Replaces both the default description and the empty options.
                if (self->publish)
                    std::tie(desc, options) = self->publish(t);
                // The last two strings go with the options: empty without them, "Segments" and
                // "tt:IntRange" with them.
                g_variant_builder_add(&b, "(sssss)", t.c_str(), desc.c_str(), options.c_str(),
                                      options.empty() ? "" : "Segments", options.empty() ? "" : "tt:IntRange");
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(a(sssss))", &b));
            return;
        }
        if (name == "ListRules") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(isss)"));
            for (const listed_rule &r : self->rules)
                g_variant_builder_add(&b, "(isss)", r.token, r.name.c_str(), r.type.c_str(),
                                      r.parameters.c_str());
            g_dbus_method_invocation_return_value(inv, g_variant_new("(a(isss))", &b));
            return;
        }
        if (name == "ListProperties") { /* none: as a provider that does not offer it */
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no properties");
            return;
        }
        fake_call call{name, 0, {}, {}};
        if (name == "DeleteRules") {
            GVariantIter *it;
            const char *n;
            g_variant_get(params, "(ias)", &call.token, &it);
            // "&s" lends a pointer into params, and push_back() copies the text, so the record
            // stays valid after the invocation is gone.
            while (g_variant_iter_next(it, "&s", &n))
                call.names.push_back(n);
            g_variant_iter_free(it);
        } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(is)"))) {
            const char *doc;
            g_variant_get(params, "(i&s)", &call.token, &doc);
            call.document = doc;
        } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(i)"))) { /* ListObjects */
            g_variant_get(params, "(i)", &call.token);
        }
        // The call is recorded before it is answered, so a test that has seen the reply will find
        // it in recorded(). The lock also covers held in the SILENT case.
        std::lock_guard<std::mutex> g(self->m);
        self->calls.push_back(call);
        switch (self->mode) {
        case SILENT:
            self->held.push_back(inv);
            return;
        case ERROR_REPLY:
            g_dbus_method_invocation_return_dbus_error(inv, PROVIDER_ERROR_STORAGE_FAILED, "no");
            return;
        default:
            break;
        }
        // DeleteRules returns no values, so WRONG_TYPE has nothing to alter and it gets the same
        // empty reply as in ACCEPT and REFUSE. Other calls get (true, "") in ACCEPT and (false,
        // "refused") in REFUSE.
        if (name == "DeleteRules")
            g_dbus_method_invocation_return_value(inv, nullptr);
        else if (self->mode == WRONG_TYPE)
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", "yes"));
        else
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(bs)", self->mode == ACCEPT, self->mode == ACCEPT ? "" : "refused"));
    }

    static gpointer run(gpointer data)
    {
        auto *self = static_cast<fake_provider *>(data);
        // Must come before the connection is used: GDBus delivers method calls and name callbacks
        // to the context that is the thread's default at registration, and this is the one the
        // loop runs.
        g_main_context_push_thread_default(self->ctx);
        // A connection of its own makes the provider a separate peer on the bus, apart from the
        // test's connection.
        GDBusConnection *c = g_dbus_connection_new_for_address_sync(
            self->address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!c) {
            self->failed = true;
            g_main_context_pop_thread_default(self->ctx);
            return nullptr;
        }
        // A bus that goes away must not take the test process with it.
        g_dbus_connection_set_exit_on_close(c, FALSE);
        GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(self->introspection().c_str(), nullptr);
        GDBusInterfaceVTable vt = {on_method, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that calls as soon as
        // the name appears finds it there.
        guint reg = g_dbus_connection_register_object(c, PROVIDER_OBJECT_PATH,
                                                      g_dbus_node_info_lookup_interface(info, PROVIDER_INTERFACE),
                                                      &vt, self, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Without queueing, a name that is already taken is reported as lost at once and sets
        // failed; otherwise the provider would wait in line for it. Both callbacks run inside the
        // loop below.
        guint own = g_bus_own_name_on_connection(
            c, (std::string(PROVIDER_BUS_NAME_PREFIX) + self->suffix).c_str(),
            G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection *, const char *, gpointer d) {
                static_cast<fake_provider *>(d)->owned = true;
            },
            [](GDBusConnection *, const char *, gpointer d) {
                static_cast<fake_provider *>(d)->failed = true;
            },
            self, nullptr);
        g_main_loop_run(self->loop);
        {
            std::lock_guard<std::mutex> g(self->m);
            // Answering gives up the invocation, so the pointers must not be used again and the
            // list is cleared right after.
            for (GDBusMethodInvocation *inv : self->held)
                g_dbus_method_invocation_return_dbus_error(inv, PROVIDER_ERROR_STORAGE_FAILED, "stopped");
            self->held.clear();
        }
        g_bus_unown_name(own);
        g_dbus_connection_unregister_object(c, reg);
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        // Runs what the teardown left queued while the context and this object still exist; stop()
        // releases the context once the thread is joined.
        while (g_main_context_iteration(self->ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(self->ctx);
        return nullptr;
    }
};

} // namespace harness

#endif
