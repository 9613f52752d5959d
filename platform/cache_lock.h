// Holds cache_mutex for one scope. The module's rule operations take it after
// their access check and keep it across every use of the provider registry,
// the rule cache and the provider calls; the analytics library takes it for
// each change it makes to the two tables.
#ifndef PLATFORM_CACHE_LOCK_H
#define PLATFORM_CACHE_LOCK_H

#include "analytics.h"

// GMutex is futex-based and invisible to ThreadSanitizer: say what it orders.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define CACHE_LOCK_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define CACHE_LOCK_TSAN_RELEASE(p) __tsan_release(p)
#else
#define CACHE_LOCK_TSAN_ACQUIRE(p) ((void)(p))
#define CACHE_LOCK_TSAN_RELEASE(p) ((void)(p))
#endif

struct cache_lock {
    cache_lock()
    {
        g_mutex_lock(&cache_mutex);
        CACHE_LOCK_TSAN_ACQUIRE(&cache_mutex);
    }
    ~cache_lock()
    {
        CACHE_LOCK_TSAN_RELEASE(&cache_mutex);
        g_mutex_unlock(&cache_mutex);
    }
    cache_lock(const cache_lock &) = delete;
    cache_lock &operator=(const cache_lock &) = delete;
};

#endif
