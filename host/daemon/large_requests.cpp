// Large requests and the memory they leave: a request of LARGE_BODY bytes
// or more is served on a thread made for it (the thread that would have
// served it waits), and the heaps' thresholds are fixed so that what a
// burst of them freed goes back to the system.
#include "front.h"

#include <malloc.h>
#include <pthread.h>

namespace front_end {

// A large request is served on a thread of its own, made for it, with a
// gSOAP context of its own: its buffers grew with the message, and the
// small blocks its parse freed stay in the serving thread's malloc cache
// (scattered over the heap its body filled) until that thread ends. When
// the thread has ended, the freed memory goes back to the system.
struct large_serve {
    front *f;
    request *r;
};

void *large_serve_main(void *arg)
{
    auto *job = static_cast<large_serve *>(arg);
    struct soap *soap = nullptr;
    if (ensure_context(*job->f->s, &soap))
        serve(soap, job->r);
    else
        resume(job->r, DROPPED);
    if (soap)
        soap_free(soap);
    return nullptr;
}

void serve_large(front *f, request *r)
{
    large_serve job{f, r};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, f->s->http.worker_stack_kib * 1024);
    pthread_t thread;
    int made = pthread_create(&thread, &attr, large_serve_main, &job);
    pthread_attr_destroy(&attr);
    if (made != 0) {
        resume(r, DROPPED);
        return;
    }
    pthread_join(thread, nullptr);
    malloc_trim(0);
}

// glibc raises its thresholds after a large block is freed, and gives back
// the free top of a thread's heap only past them: after a burst of large
// requests every thread that served one would keep megabytes. Fixed
// thresholds: a thread's heap keeps at most malloc_keep_kib free at its top,
// and blocks up to HEAP_BLOCK_MAX come from the heaps (where glibc's sliding
// threshold ends up anyway), since mapping and unmapping every large answer
// serializes the threads that build them.
constexpr int HEAP_BLOCK_MAX = 32 << 20;

void bound_heaps(const wsd_settings &s)
{
    if (s.http.malloc_keep_kib <= 0)
        return;
    if (!mallopt(M_TRIM_THRESHOLD, s.http.malloc_keep_kib * 1024) || !mallopt(M_TOP_PAD, 0) ||
        !mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_MAX))
        g_warning("malloc_keep_kib=%d not taken", s.http.malloc_keep_kib);
}

} // namespace front_end
