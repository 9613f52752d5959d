// Holds cache_mutex for one scope: every rule operation takes it after its
// access check and keeps it across every use of the provider registry, the
// rule cache and the provider calls.
#ifndef RULES_CACHE_LOCK_H
#define RULES_CACHE_LOCK_H

#include "analytics.h"

// GMutex is futex-based and invisible to ThreadSanitizer: say what it orders.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define RULES_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define RULES_TSAN_RELEASE(p) __tsan_release(p)
#else
#define RULES_TSAN_ACQUIRE(p) ((void)(p))
#define RULES_TSAN_RELEASE(p) ((void)(p))
#endif

struct CacheLock {
    CacheLock()
    {
        g_mutex_lock(&cache_mutex);
        RULES_TSAN_ACQUIRE(&cache_mutex);
    }
    ~CacheLock()
    {
        RULES_TSAN_RELEASE(&cache_mutex);
        g_mutex_unlock(&cache_mutex);
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
};

#endif
