/* The pull point store: queues, drops, expiry, renewal, synchronization
 * points, and many clients at once while events flow (no race, no lost
 * wake-up: run under ThreadSanitizer too). */
#include "pull_points.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

// Exercises the pull_points store, which is one global state for the process, so each test
// configures it, installs the wake hook and clears it. Events enter through event_in, land in the
// queue of each pull point whose filter lets them through, and come out through take_locked.
// Functions ending in _locked are called with store_mutex held, the others without it. The hook
// counts wake-ups per id in woken, under a mutex of its own because events may come from another
// thread.
std::mutex woken_mutex;
std::map<std::string, int> woken;

void record_wake(const char *id)
{
    std::lock_guard<std::mutex> g(woken_mutex);
    woken[id]++;
}

// An id that was never woken reads as 0, since the lookup creates the entry. The counts are not
// reset between tests, so they are exact only for ids that are not used twice.
int wakes(const std::string &id)
{
    std::lock_guard<std::mutex> g(woken_mutex);
    return woken[id];
}

// Only an event with an operation gets a key, so object matters just for property events such as
// INSIDE. For CROSSED with no operation it is ignored.
event_record event(const char *topic, const char *op = "", const char *object = "o", const char *inside = "true")
{
    event_record e;
    e.rule = "r";
    e.topic = topic;
    e.operation = op;
    e.utc_us = g_get_real_time();
    e.source = {{"VideoAnalyticsConfigurationToken", "0"}, {"Rule", "r"}};
    if (*op)
        e.key = {{"ObjectId", object}};
    e.data = {{"IsInside", inside}};
    return e;
}

constexpr char CROSSED[] = "tns1:RuleEngine/LineDetector/Crossed";
constexpr char INSIDE[] = "tns1:RuleEngine/FieldDetector/ObjectsInside";

event_filter topic_filter(const std::string &expr)
{
    event_filter f;
    std::string why;
    std::string line = "topic\t" TEV_DIALECT_CONCRETE_SET "\t{" TEV_TOPICS_NAMESPACE "}" + expr + "\n";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(parse_filter(line.c_str(), &f, &why), filter_fault::NONE) << why;
    return f;
}

// The limits are small, four queued messages and three pull points, so that a test reaches them
// with a handful of calls.
struct Store : ::testing::Test {
    void SetUp() override
    {
        pull_settings s;
        s.queue_length = 4;
        s.max_pull_points = 3;
        pull_points::configure(s);
        pull_points::wake = record_wake;
        // Clearing must also forget the remembered property states: a new pull point starts with
        // them, and the state test counts exactly two.
        pull_points::clear();
    }
    void TearDown() override
    {
        pull_points::clear();
        pull_points::wake = nullptr;
    }
    std::string create(event_filter f = event_filter(), bool changed_only = false, gint64 lease_s = 60)
    {
        std::string id;
        gint64 now = g_get_real_time();
        // The store is given both the absolute end time and the length of the lease, each in
        // microseconds.
        EXPECT_EQ(pull_points::create(std::move(f), changed_only, now + lease_s * G_USEC_PER_SEC,
                                      lease_s * G_USEC_PER_SEC, &id),
                  pull_status::OK);
        return id;
    }
    // Copies the messages out, so the result can be used after the lock is released. An unknown id
    // gives an empty list, just like an empty queue.
    std::vector<std::string> take(const std::string &id, int limit = 100)
    {
        std::lock_guard<std::mutex> g(pull_points::store_mutex());
        auto p = pull_points::find_locked(id);
        std::vector<std::string> out;
        if (p)
            for (auto &m : pull_points::take_locked(*p, limit))
                out.push_back(*m);
        return out;
    }
};

// Six events numbered 0 to 5 go into queues of four, so lines keeps 2 to 5. The INSIDE event then
// pushes one more out of all, which is left with 3, 4, 5 and INSIDE.
TEST_F(Store, QueuesFiltersAndDropsTheOldest)
{
    std::string all = create(), lines = create(topic_filter("RuleEngine/LineDetector//."));
    EXPECT_EQ(all.size(), 32u);
    EXPECT_NE(all, lines);
    for (int i = 0; i < 6; i++) {
        event_record e = event(CROSSED);
        e.data = {{"ObjectId", std::to_string(i)}};
        pull_points::event_in(e);
    }
    pull_points::event_in(event(INSIDE, "Changed"));
    EXPECT_GE(wakes(all), 7);
    // Six and not seven, because the INSIDE event does not pass this filter and must not wake its
    // client.
    EXPECT_EQ(wakes(lines), 6);
    auto got = take(lines, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("Value=\"2\""), std::string::npos) << "the oldest two were dropped";
    EXPECT_EQ(take(lines).size(), 2u);
    EXPECT_EQ(take(lines).size(), 0u);
    got = take(all);
    ASSERT_EQ(got.size(), 4u);
    // Messages come out oldest first, so the last event sent is at the end.
    EXPECT_NE(got[3].find(INSIDE), std::string::npos);

    std::string third;
    // This is the third pull point, which reaches the limit; the next one is refused.
    EXPECT_EQ(create().size(), 32u);
    EXPECT_EQ(
        pull_points::create(event_filter(), false, g_get_real_time() + G_USEC_PER_SEC, G_USEC_PER_SEC, &third),
        pull_status::TOO_MANY);
}

TEST_F(Store, ExpiryRenewalAndUnsubscribe)
{
    // A lease of one second, which the renewal stretches to sixty, so this pull point outlives the
    // checks below.
    std::string id = create(event_filter(), false, 1);
    EXPECT_EQ(pull_points::renew(id, g_get_real_time() + 60 * G_USEC_PER_SEC, 60 * G_USEC_PER_SEC),
              pull_status::OK);
    std::string gone;
    // The end time already lies in the past. Creation still succeeds, and it is the later lookup
    // that treats the pull point as gone.
    ASSERT_EQ(pull_points::create(event_filter(), false, g_get_real_time() - 1, 1, &gone), pull_status::OK);
    {
        std::lock_guard<std::mutex> g(pull_points::store_mutex());
        EXPECT_EQ(pull_points::find_locked(gone), nullptr) << "past its termination time";
        EXPECT_NE(pull_points::find_locked(id), nullptr);
    }
    // A renewal cannot bring an expired pull point back.
    EXPECT_EQ(pull_points::renew(gone, g_get_real_time() + G_USEC_PER_SEC, 1), pull_status::UNKNOWN);
    EXPECT_EQ(pull_points::synchronize(gone), pull_status::UNKNOWN);
    EXPECT_EQ(pull_points::unsubscribe(id), pull_status::OK);
    EXPECT_EQ(pull_points::unsubscribe(id), pull_status::UNKNOWN);
    EXPECT_EQ(pull_points::count(), 0u);
}

TEST_F(Store, PropertyStatesAndSynchronizationPoints)
{
    // The states are kept per key even while no pull point exists. For b the second event replaces
    // the first, so two states remain: a true and b false.
    pull_points::event_in(event(INSIDE, "Changed", "a", "true"));
    pull_points::event_in(event(INSIDE, "Changed", "b", "true"));
    pull_points::event_in(event(INSIDE, "Changed", "b", "false"));
    std::string id = create(topic_filter("RuleEngine//."));
    std::string quiet = create(event_filter(), true);
    auto got = take(id);
    ASSERT_EQ(got.size(), 2u) << "a new pull point starts with every current state";
    for (const std::string &m : got)
        EXPECT_NE(m.find("PropertyOperation=\"Initialized\""), std::string::npos);
    EXPECT_NE(got[1].find("Value=\"false\""), std::string::npos) << "b's latest state";
    EXPECT_TRUE(take(quiet).empty()) << "ChangedOnly";

    // The deletion itself is delivered once as a message, and it also removes a from the
    // remembered states.
    pull_points::event_in(event(INSIDE, "Deleted", "a"));
    EXPECT_EQ(take(id).size(), 1u);
    EXPECT_TRUE(take(quiet).empty()) << "ChangedOnly: no Deleted either";
    // Synchronizing queues the current states again, and by now only b is left.
    EXPECT_EQ(pull_points::synchronize(id), pull_status::OK);
    got = take(id);
    ASSERT_EQ(got.size(), 1u) << "a deleted property is not repeated";
    EXPECT_NE(got[0].find("\"b\""), std::string::npos);
}

TEST_F(Store, QueuesAreBoundedInBytesToo)
{
    pull_settings s;
    s.queue_length = 1000;
    s.queue_bytes = 4096;
    pull_points::configure(s);
    std::string id = create();
    for (int i = 0; i < 50; i++) {
        event_record e = event(CROSSED);
        e.data = {{"ObjectId", std::to_string(i) + std::string(200, 'x')}};
        pull_points::event_in(e);
    }
    auto got = take(id);
    size_t bytes = 0;
    for (const std::string &m : got)
        bytes += m.size();
    EXPECT_LE(bytes, s.queue_bytes);
    EXPECT_GT(bytes, s.queue_bytes / 2);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find("Value=\"49"), std::string::npos) << "the newest kept";

    // One message larger than the whole bound is still delivered, alone.
    event_record big = event(CROSSED);
    big.data = {{"ObjectId", std::string(8192, 'y')}};
    pull_points::event_in(event(CROSSED));
    pull_points::event_in(big);
    got = take(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].size(), s.queue_bytes);
}

TEST_F(Store, APropertyInstanceBeginsInitialized)
{
    std::string id = create(topic_filter("RuleEngine//."));
    EXPECT_EQ(pull_points::event_in(event(INSIDE, "Changed", "new", "true")).operation, "Initialized");
    EXPECT_EQ(pull_points::event_in(event(INSIDE, "Changed", "new", "false")).operation, "Changed");
    auto got = take(id);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("PropertyOperation=\"Initialized\""), std::string::npos) << "as the subscriber sees it";
    EXPECT_NE(got[1].find("PropertyOperation=\"Changed\""), std::string::npos);
    EXPECT_EQ(pull_points::event_in(event(INSIDE, "Deleted", "new")).operation, "Deleted");
    EXPECT_EQ(pull_points::event_in(event(INSIDE, "Changed", "new", "true")).operation, "Initialized")
        << "after Deleted, a new instance";
    EXPECT_EQ(pull_points::event_in(event(CROSSED)).operation, "") << "a plain event stays plain";
}

TEST_F(Store, EachUserHoldsItsShare)
{
    pull_settings s;
    s.max_pull_points = 12;
    s.max_push_subscriptions = 8;
    s.user_share_percent = 25;
    s.administrator_reserve = 4;
    pull_points::configure(s);
    auto make = [](const char *user, bool admin, const char *consumer = "") {
        std::string id;
        gint64 now = g_get_real_time();
        return pull_points::create(event_filter(), true, now + G_USEC_PER_SEC * 60, G_USEC_PER_SEC * 60, &id,
                                   subscription_owner{user, admin}, consumer);
    };
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(make("ann", false), pull_status::OK);
    EXPECT_EQ(make("ann", false), pull_status::OVER_SHARE) << "a quarter of 12";
    EXPECT_EQ(make("ann", false, "http://192.0.2.1/"), pull_status::OK) << "push subscriptions count apart";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(make("bob", false), pull_status::OK);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(make("cid", false), pull_status::OK);
    EXPECT_EQ(make("dan", false), pull_status::TOO_MANY) << "the last four are kept for Administrators";
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(make("root", true), pull_status::OK);
    EXPECT_EQ(make("root", true), pull_status::TOO_MANY) << "the device's total";
    EXPECT_EQ(pull_points::share_of(subscription_owner{"x", false}, true), 2u);
    EXPECT_EQ(pull_points::share_of(subscription_owner{"x", true}, false), 12u);
}

// Many clients create, pull (waiting in their thread, as a pull does when
// its answer cannot be held), renew, synchronize, let expire and delete
// pull points while events flow.
TEST(StoreThreads, ManyClientsWhileEventsFlow)
{
    pull_settings s;
    s.queue_length = 16;
    s.max_pull_points = 1000;
    pull_points::configure(s);
    pull_points::wake = record_wake;
    pull_points::clear();
    std::atomic<bool> stop{false};
    std::atomic<long> events{0}, pulled{0}, lost{0};
    std::thread producer([&] {
        int i = 0;
        while (!stop) {
            // Every third event is an INSIDE change and the rest are plain crossings. With i = 0
            // it reports b as false, with i = 3 a as true.
            pull_points::event_in(event(i % 3 ? CROSSED : INSIDE, i % 3 ? "" : "Changed", i % 2 ? "a" : "b",
                                        i % 2 ? "true" : "false"));
            events++;
            i++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < 25; round++) {
                std::string id;
                gint64 now = g_get_real_time();
                // In microseconds: 50 ms in every fifth round (4, 9 and so on), otherwise 5 s.
                gint64 lease = (round % 5 == 4 ? 50 : 5000) * 1000;
                if (pull_points::create(c % 2 ? event_filter() : topic_filter("RuleEngine/LineDetector//."),
                                        round % 3 == 0, now + lease, lease, &id) != pull_status::OK)
                    continue;
                for (int pull = 0; pull < 4; pull++) {
                    // A unique_lock, because the wait has to release the mutex while it sleeps,
                    // and because it is unlocked by hand before renew and synchronize are called.
                    std::unique_lock<std::mutex> lock(pull_points::store_mutex());
                    // Looked up afresh for each pull, since a short lease may have run out in the
                    // meantime.
                    auto p = pull_points::find_locked(id);
                    if (!p)
                        break;
                    auto got = pull_points::take_locked(*p, 5);
                    if (got.empty()) {
                        auto start = std::chrono::steady_clock::now();
                        // The condition is checked under the lock before sleeping and after each
                        // wake-up, so an event that is already queued is not slept through and a
                        // spurious wake-up does no harm.
                        bool ready = p->cv.wait_for(lock, std::chrono::seconds(2), [&] {
                            return p->closed || !p->queue.empty();
                        });
                        // Events come every half millisecond: a wait that
                        // runs to its timeout missed its wake-up.
                        if (!ready || std::chrono::steady_clock::now() - start > std::chrono::seconds(1))
                            lost++;
                        if (p->closed)
                            break;
                        got = pull_points::take_locked(*p, 5);
                    }
                    pulled += long(got.size());
                    lock.unlock();
                    if (pull == 1)
                        pull_points::renew(id, g_get_real_time() + lease, lease);
                    if (pull == 2)
                        pull_points::synchronize(id);
                }
                // The last renewal came at the second pull and lasts 50 ms, so 60 ms of sleep
                // after the final pull outlasts it.
                if (round % 5 == 4)
                    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // let it expire
                else
                    pull_points::unsubscribe(id);
            }
        });
    }
    // The clients are joined first while the producer still runs, because a waiting client needs
    // further events to wake it; stopping the events earlier would look like lost wake-ups.
    for (auto &t : clients)
        t.join();
    stop = true;
    producer.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GT(pulled.load(), 0);
    EXPECT_GT(events.load(), 0);
    pull_points::clear();
    EXPECT_EQ(pull_points::count(), 0u);
    // Reset only after all threads are joined, so that none of them can be using the hook.
    pull_points::wake = nullptr;
}

} // namespace
