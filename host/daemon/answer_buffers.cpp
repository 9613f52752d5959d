// Answer bodies' buffers kept between requests. An answer is written into a
// std::string that grows with it (doubling, copying what it held) and goes
// out from it; a large answer (GetRules of thousands of rules, about 1 MiB)
// then pays for the regrowth and, since the freed buffer's pages go back to
// the kernel, for faulting them in again. Buffers of answers past
// KEPT_FROM are kept here instead, in all at most the configured bytes, and
// freed once none was taken for the idle time, so an idle daemon holds none.
#include "answer_buffers.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Smaller buffers come as cheaply from the heap's free lists.
constexpr size_t KEPT_FROM = 64 * 1024;

std::mutex lock;
std::vector<std::string> kept;
size_t kept_bytes = 0;
size_t keep_bytes = 0;
gint64 idle_us = 0;
gint64 last_taken_us = 0;
std::atomic<bool> any_kept{false}; // kept is not empty: taking looks, without the lock otherwise

} // namespace

void wsd_answer_buffers_configure(size_t bytes, unsigned idle_ms)
{
    std::vector<std::string> dropped;
    std::lock_guard<std::mutex> guard(lock);
    keep_bytes = bytes;
    idle_us = (gint64)idle_ms * 1000;
    dropped.swap(kept);
    kept_bytes = 0;
    any_kept.store(false);
}

std::string wsd_answer_buffer_take()
{
    std::string body;
    if (!any_kept.load(std::memory_order_relaxed))
        return body;
    std::lock_guard<std::mutex> guard(lock);
    last_taken_us = g_get_monotonic_time();
    if (kept.empty())
        return body;
    body.swap(kept.back());
    kept.pop_back();
    kept_bytes -= body.capacity();
    any_kept.store(!kept.empty(), std::memory_order_relaxed);
    return body;
}

void wsd_answer_buffer_give(std::string &&body)
{
    const size_t size = body.capacity();
    if (size < KEPT_FROM)
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (kept_bytes + size > keep_bytes)
        return; // the caller frees it
    body.clear();
    kept.push_back(std::move(body));
    kept_bytes += size;
    last_taken_us = g_get_monotonic_time();
    any_kept.store(true, std::memory_order_relaxed);
}

void wsd_answer_buffers_sweep()
{
    if (!any_kept.load(std::memory_order_relaxed))
        return;
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (g_get_monotonic_time() - last_taken_us < idle_us)
            return;
        dropped.swap(kept);
        kept_bytes = 0;
        any_kept.store(false);
    }
}

size_t wsd_answer_buffers_kept()
{
    std::lock_guard<std::mutex> guard(lock);
    return kept_bytes;
}
