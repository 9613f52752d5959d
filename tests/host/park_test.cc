// Held answers: parking, waking, timing out, the client going away, the
// bound, and no wake-up lost between parking and the worker letting go.
#include "wsd_host.h"
#include "wsd_park.h"

#include <gtest/gtest.h>
#include <stdsoap2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct fired {
    void *job;
    int reason;
    long held_ms;
};

std::mutex fired_lock;
std::condition_variable fired_cv;
std::vector<fired> fired_list;

void on_fire(void *job, int reason, long held_ms)
{
    {
        std::lock_guard<std::mutex> guard(fired_lock);
        fired_list.push_back({job, reason, held_ms});
    }
    fired_cv.notify_all();
}

// Waits (loosely bounded) until `count` holds have fired.
std::vector<fired> wait_fired(size_t count, int bound_ms = 5000)
{
    std::unique_lock<std::mutex> guard(fired_lock);
    fired_cv.wait_for(guard, std::chrono::milliseconds(bound_ms), [&] {
        return fired_list.size() >= count;
    });
    return fired_list;
}

size_t fired_count()
{
    std::lock_guard<std::mutex> guard(fired_lock);
    return fired_list.size();
}

class Park : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(fired_lock);
            fired_list.clear();
        }
        ASSERT_TRUE(wsd_park_start(2, on_fire));
        soap = soap_new();
    }
    void TearDown() override
    {
        wsd_park_stop();
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    // A serving of the job on the context: parks it under key.
    int park(void *job, const char *key, int ms)
    {
        wsd_request_state *st = wsd_request(soap);
        *st = wsd_request_state();
        st->park_job = job;
        return wsd_park(soap, key, ms);
    }
    struct soap *soap = nullptr;
    int jobs[4] = {};
};

TEST_F(Park, WakeServesAgainAndTimeoutOtherwise)
{
    ASSERT_EQ(park(&jobs[0], "q", 60000), WSD_PARKED);
    EXPECT_TRUE(wsd_request(soap)->parked);
    wsd_park_commit(&jobs[0], -1);
    ASSERT_EQ(park(&jobs[1], "other", 200), WSD_PARKED);
    wsd_park_commit(&jobs[1], -1);
    EXPECT_EQ(fired_count(), 0u);
    wsd_wake("q");
    auto f = wait_fired(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].job, &jobs[0]);
    EXPECT_EQ(f[0].reason, WSD_PARK_WOKEN);
    f = wait_fired(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].job, &jobs[1]);
    EXPECT_EQ(f[1].reason, WSD_PARK_TIMED_OUT);
    EXPECT_GE(f[1].held_ms, 190);
    // A woken hold is gone: waking again fires nothing.
    wsd_wake("q");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired_count(), 2u);
    EXPECT_EQ(wsd_park_count(), 0u);
}

TEST_F(Park, WakeBeforeTheWorkerLetsGoIsKept)
{
    // The operation parks and its module wakes at once (another thread),
    // before the worker has finished with the request: the wake-up fires
    // on the commit, not before and not never.
    ASSERT_EQ(park(&jobs[0], "q", 60000), WSD_PARKED);
    std::thread waker([] {
        wsd_wake("q");
    });
    waker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired_count(), 0u);
    wsd_park_commit(&jobs[0], -1);
    auto f = wait_fired(1, 100);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].reason, WSD_PARK_WOKEN);
}

TEST_F(Park, ManyWakersNoneLost)
{
    // A module's pattern: park under its own lock when its queue is empty,
    // enqueue and wake under the same lock.
    std::mutex module_lock;
    int queued = 0;
    const int rounds = 200;
    int served = 0;
    std::thread producer([&] {
        for (int i = 0; i < rounds; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> guard(module_lock);
            queued++;
            wsd_wake("events");
        }
    });
    while (served < rounds) {
        bool parked = false;
        {
            std::lock_guard<std::mutex> guard(module_lock);
            if (queued > 0) {
                queued--;
                served++;
            } else {
                ASSERT_EQ(park(&jobs[0], "events", 60000), WSD_PARKED);
                parked = true;
            }
        }
        if (parked) {
            size_t before = fired_count();
            wsd_park_commit(&jobs[0], -1);
            auto f = wait_fired(before + 1);
            ASSERT_EQ(f.size(), before + 1) << "a wake-up was lost";
            EXPECT_EQ(f.back().reason, WSD_PARK_WOKEN);
        }
    }
    producer.join();
}

TEST_F(Park, ClientGoingAwayDropsTheHold)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(park(&jobs[0], "q", 60000), WSD_PARKED);
    wsd_park_commit(&jobs[0], fds[0]);
    // Data from the client (a pipelined request) is not a disconnect.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired_count(), 0u);
    close(fds[1]);
    auto f = wait_fired(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].reason, WSD_PARK_DROPPED);
    wsd_wake("q");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired_count(), 1u);
    close(fds[0]);
}

TEST_F(Park, BoundedAndRefusedWithAFault)
{
    ASSERT_EQ(park(&jobs[0], "q", 60000), WSD_PARKED);
    wsd_park_commit(&jobs[0], -1);
    ASSERT_EQ(park(&jobs[1], "q", 60000), WSD_PARKED);
    wsd_park_commit(&jobs[1], -1);
    // The third is past the bound of 2; timer-only holds do not count.
    EXPECT_EQ(park(&jobs[2], "q", 60000), SOAP_FAULT);
    EXPECT_FALSE(wsd_request(soap)->parked);
    wsd_park_hold(&jobs[3], -1, 10);
    auto f = wait_fired(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].job, &jobs[3]);
    EXPECT_EQ(f[0].reason, WSD_PARK_DELAYED);
    // Not served by the front end (no job), or no key: refused too.
    wsd_request(soap)->park_job = nullptr;
    EXPECT_EQ(wsd_park(soap, "q", 100), SOAP_FAULT);
    EXPECT_EQ(park(&jobs[2], "", 100), SOAP_FAULT);
    // Stopping drops what is held, once each.
    wsd_park_stop();
    f = wait_fired(3);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].reason, WSD_PARK_DROPPED);
    EXPECT_EQ(f[2].reason, WSD_PARK_DROPPED);
}

TEST_F(Park, ReasonAndTimeOfTheServing)
{
    wsd_request_state *st = wsd_request(soap);
    *st = wsd_request_state();
    EXPECT_EQ(wsd_park_reason(soap), WSD_PARK_NONE);
    EXPECT_EQ(wsd_parked_ms(soap), 0);
    st->park_reason = WSD_PARK_TIMED_OUT;
    st->parked_ms = 1234;
    EXPECT_EQ(wsd_park_reason(soap), WSD_PARK_TIMED_OUT);
    EXPECT_EQ(wsd_parked_ms(soap), 1234);
}

} // namespace
