/* What the library tests share: the module's side of the lock and a fixture
 * with a private bus that the library is pointed at. */
#ifndef TESTS_LIBRARY_FIXTURE_H
#define TESTS_LIBRARY_FIXTURE_H

#include "analytics.h"
#include "analytics_internal.h"
#include "cache_lock.h"
#include "bus_harness.h"
#include "fake_provider.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

/* The module's hold of cache_mutex (annotated for ThreadSanitizer, which
 * does not see GLib's futex-based mutex). */
struct module_lock {
    module_lock()
    {
        g_mutex_lock(&cache_mutex);
        CACHE_LOCK_TSAN_ACQUIRE(&cache_mutex);
    }
    ~module_lock()
    {
        CACHE_LOCK_TSAN_RELEASE(&cache_mutex);
        g_mutex_unlock(&cache_mutex);
    }
};

inline bool has_type(const char *type)
{
    module_lock l;
    return get_rule_provider(type) != nullptr;
}

struct cached_rule {
    int token;
    std::string name, type, parameters;
};

inline std::optional<cached_rule> cached(const char *key)
{
    module_lock l;
    auto *r = rule_hash ? static_cast<ruleconfig *>(g_hash_table_lookup(rule_hash, key)) : nullptr;
    if (!r)
        return std::nullopt;
    return cached_rule{r->token, r->name ? r->name : "", r->type ? r->type : "",
                       r->parameters ? r->parameters : ""};
}

/* A record as the module makes one. */
inline ruleconfig *make_rule(int token, const char *name, const char *type, const char *params)
{
    auto *r = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
    r->token = token;
    r->name = strdup(name);
    r->type = strdup(type);
    r->parameters = g_strdup(params);
    return r;
}

/* The library's log messages while it exists (printed as well), so that a
 * test can wait for what the library says it did. */
struct library_log {
    std::mutex m;
    std::vector<std::string> lines;
    guint handler;

    library_log()
    {
        handler = g_log_set_handler("analytics",
                                    GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                    on_log, this);
    }
    ~library_log() { g_log_remove_handler("analytics", handler); }
    library_log(const library_log &) = delete;
    library_log &operator=(const library_log &) = delete;

    static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self)
    {
        auto *log = static_cast<library_log *>(self);
        {
            std::lock_guard<std::mutex> g(log->m);
            log->lines.emplace_back(message ? message : "");
        }
        g_log_default_handler(domain, level, message, nullptr);
    }
    bool has(const std::string &part)
    {
        std::lock_guard<std::mutex> g(m);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(part) != std::string::npos;
        });
    }
};

class LibraryTest : public ::testing::Test {
protected:
    harness::test_bus bus;
    harness::temp_dir dir;
    GDBusConnection *conn = nullptr;
    library_log log; /* outlives the library's thread: TearDown stops it */

    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        conn = bus.connect();
        ASSERT_NE(conn, nullptr);
        g_setenv("ANALYTICS_DBUS_ADDRESS", bus.address.c_str(), TRUE);
        /* roomy: the sample provider flushes its state file to disk before
         * it answers; the timeout tests set a short one themselves */
        g_setenv("ANALYTICS_DBUS_TIMEOUT_MS", "3000", TRUE);
    }
    void TearDown() override
    {
        analytics_shutdown_dbus();
        if (conn)
            g_object_unref(conn);
    }
    void start_library()
    {
        analytics_init_dbus();
        EXPECT_TRUE(analytics_wait_idle(5000));
    }
};

#endif
