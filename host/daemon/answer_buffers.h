// Answer bodies' buffers kept between requests (answer_buffers.cpp).
#pragma once

#include <cstddef>
#include <string>

// At most `keep_bytes` of buffers are kept in all; they are released once
// none was taken for `idle_ms`. 0 keeps none.
void wsd_answer_buffers_configure(size_t keep_bytes, unsigned idle_ms);

// An empty buffer for an answer's body, with the capacity an earlier answer
// gave it when one is kept.
std::string wsd_answer_buffer_take();

// An answer's body that was sent: taken over for a later answer when it is
// large and the bound leaves room for it, else left to the caller to free.
void wsd_answer_buffer_give(std::string &&body);

// Releases the kept buffers when none was taken for the idle time (called
// now and then by the daemon's main thread).
void wsd_answer_buffers_sweep();

// The bytes of the buffers kept now.
size_t wsd_answer_buffers_kept();
