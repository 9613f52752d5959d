/* The analytics library locks the cache_mutex the program's analytics
 * module defines: tan_service.so loaded as the daemon loads it (dlopen, with
 * the real libwsd and libanalytics), its cache_mutex held here, and the
 * library's analytics_rule_descriptions() seen waiting on that very mutex.
 *
 * "Waiting on it" is read from the mutex word: GLib's futex mutex (Linux)
 * marks a contended mutex 2 before its waiter sleeps. The first test checks
 * that assumption with two threads of its own, so that a GLib that stops
 * doing so fails here rather than making the second test pass or hang. */
#include <glib.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

/* Until the mutex is marked contended, or `done` is set. */
bool wait_contended(GMutex *m, const std::atomic<bool> &done)
{
    auto *word = reinterpret_cast<std::atomic<guint> *>(&m->i[0]);
    while (!done) {
        if (word->load() == 2)
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(ModuleMutex, AWaiterMarksTheMutexContended)
{
    GMutex m;
    g_mutex_init(&m);
    g_mutex_lock(&m);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        g_mutex_lock(&m);
        g_mutex_unlock(&m);
        done = true;
    });
    EXPECT_TRUE(wait_contended(&m, done)) << "GLib's GMutex no longer marks a waited-on mutex: "
                                             "this test's way of seeing a waiter is wrong";
    g_mutex_unlock(&m);
    waiter.join();
    g_mutex_clear(&m);
}

TEST(ModuleMutex, TheLibraryLocksTheModulesMutex)
{
    /* The module's library thread finds no bus here; it only waits. */
    g_setenv("ANALYTICS_DBUS_ADDRESS", "unix:path=/nonexistent/analytics-test-bus", TRUE);
    void *module = dlopen(TAN_SERVICE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto *module_mutex = static_cast<GMutex *>(dlsym(module, "cache_mutex"));
    ASSERT_NE(module_mutex, nullptr) << "the module defines and exports cache_mutex";
    /* Found through the module's own dependencies: libanalytics. */
    auto descriptions = reinterpret_cast<char **(*)(void)>(dlsym(module, "analytics_rule_descriptions"));
    auto shutdown = reinterpret_cast<void (*)(void)>(dlsym(module, "analytics_shutdown_dbus"));
    ASSERT_NE(descriptions, nullptr) << dlerror();
    ASSERT_NE(shutdown, nullptr) << dlerror();
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(descriptions), &where), 0);
    EXPECT_NE(strstr(where.dli_fname, "libanalytics"), nullptr) << where.dli_fname;

    g_mutex_lock(module_mutex);
    std::atomic<bool> done{false};
    std::thread caller([&] {
        g_strfreev(descriptions());
        done = true;
    });
    EXPECT_TRUE(wait_contended(module_mutex, done))
        << "analytics_rule_descriptions() returned while the module's cache_mutex was held: "
           "the library locks another mutex";
    g_mutex_unlock(module_mutex);
    caller.join();
    EXPECT_TRUE(done);
    shutdown();
}

} // namespace
