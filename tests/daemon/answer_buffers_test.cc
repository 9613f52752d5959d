// The answer buffers kept between requests (host/daemon/answer_buffers.cpp):
// what is kept within the bound, what is freed, and the release when idle.
#include "answer_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes a non-empty string with room for at least n bytes. The n / 2 characters fit in what was
// reserved, so the assign allocates nothing more: for 1 << 20 that is 524288 characters in at
// least 1048576 bytes.
std::string of_capacity(size_t n)
{
    std::string s;
    s.reserve(n);
    s.assign(n / 2, 'x');
    return s;
}

TEST(AnswerBuffers, KeptWithinTheBoundAndTakenBack)
{
    struct {
        const char *what;
        size_t keep_bytes;
        std::vector<size_t> given; // capacities given back
        size_t kept;               // buffers kept of them
    } cases[] = {
        {"none kept with a bound of 0", 0, {1 << 20}, 0},
        {"small buffers are left to the heap", 8 << 20, {4096, 60 * 1024}, 0},
        {"large ones up to the bound", 2 << 20, {1 << 20, 1 << 20, 1 << 20}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wsd_answer_buffers_configure(c.keep_bytes, 3600 * 1000);
        size_t expected_bytes = 0, n = 0;
        for (size_t capacity : c.given) {
            std::string body = of_capacity(capacity);
            // Read before the move, which may take the storage away. reserve may give more than
            // was asked, so the expected sum counts the real capacity.
            const size_t real = body.capacity();
            wsd_answer_buffer_give(std::move(body));
            if (n < c.kept && real >= 64 * 1024)
                expected_bytes += real, n++;
        }
        EXPECT_EQ(wsd_answer_buffers_kept(), expected_bytes);
        // Taking back what was kept also empties the store that the cases share, so the next case
        // starts from zero.
        for (size_t i = 0; i < c.kept; i++) {
            std::string body = wsd_answer_buffer_take();
            EXPECT_TRUE(body.empty());
            EXPECT_GE(body.capacity(), 1u << 20);
        }
        EXPECT_EQ(wsd_answer_buffers_kept(), 0u);
        EXPECT_EQ(wsd_answer_buffer_take().capacity(), std::string().capacity());
    }
}

TEST(AnswerBuffers, ReleasedOnlyWhenIdle)
{
    wsd_answer_buffers_configure(4 << 20, 3600 * 1000);
    wsd_answer_buffer_give(of_capacity(1 << 20));
    wsd_answer_buffers_sweep();
    EXPECT_GT(wsd_answer_buffers_kept(), 0u) << "released while in use";
    // With an idle time of 0 the buffer given next is due at the sweep that follows, so the test
    // need not wait.
    wsd_answer_buffers_configure(4 << 20, 0);
    wsd_answer_buffer_give(of_capacity(1 << 20));
    wsd_answer_buffers_sweep();
    EXPECT_EQ(wsd_answer_buffers_kept(), 0u) << "kept past the idle time";
}

} // namespace
