/* Push delivery: which consumers are taken, and the sender posting to a
 * consumer on loopback while push subscriptions are created, renewed,
 * expired and deleted as events flow (run under ThreadSanitizer too). */
#include "push.h"
#include "pull_points.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(PushConsumers, AddressesAndNetworks)
{
    std::string error;
    push_settings s;
    ASSERT_TRUE(push::configure(s, &error)) << error;
    struct {
        const char *address;
        bool allowed;
    } defaults[] = {
        {"192.0.2.7", true},  {"10.1.2.3", true}, {"2001:db8::1", true},       {"127.0.0.1", false},
        {"127.9.9.9", false}, {"::1", false},     {"169.254.3.4", false},      {"fe80::1", false},
        {"0.0.0.0", false},   {"::", false},      {"::ffff:127.0.0.1", false}, {"not an address", false},
    };
    for (const auto &c : defaults)
        EXPECT_EQ(push::address_allowed(c.address), c.allowed) << c.address;

    struct {
        const char *url;
        bool taken;
    } urls[] = {
        {"http://192.0.2.7/events", true},
        {"http://192.0.2.7:8080/events?x=1", true},
        {"http://camera-vms.example/events", true}, // checked when connected to
        {"http://[2001:db8::1]:80/", true},
        {"HTTP://192.0.2.7/", true},
        {"https://192.0.2.7/", false},
        {"ftp://192.0.2.7/", false},
        {"http:///events", false},
        {"http://127.0.0.1/", false},
        {"http://[::1]/", false},
        {"http://169.254.1.1/", false},
        {"192.0.2.7/events", false},
        {"", false},
    };
    for (const auto &c : urls) {
        std::string why;
        EXPECT_EQ(push::consumer_acceptable(c.url, &why), c.taken) << c.url;
        EXPECT_EQ(why.empty(), c.taken) << c.url;
    }

    EXPECT_EQ(push::shown("http://someone:secret@192.0.2.7:8080/events?x=1"), "http://192.0.2.7:8080/events?x=1")
        << "a consumer's password is never logged";

    // The longest network that holds an address decides.
    s.networks = "127.0.0.0/8, !127.0.0.2/32 10.0.0.0/8";
    ASSERT_TRUE(push::configure(s, &error)) << error;
    EXPECT_TRUE(push::address_allowed("127.0.0.1"));
    EXPECT_FALSE(push::address_allowed("127.0.0.2"));
    EXPECT_TRUE(push::address_allowed("10.9.9.9"));
    EXPECT_FALSE(push::address_allowed("192.0.2.7")) << "in no network";
    for (const char *bad : {"127.0.0.0", "127.0.0.0/33", "::/129", "nope/8", "10.0.0.0/x"}) {
        push_settings b;
        b.networks = bad;
        EXPECT_FALSE(push::configure(b, &error)) << bad;
    }
    EXPECT_TRUE(push::address_allowed("127.0.0.1")) << "a refused setting changes nothing";
}

// A consumer on loopback answering every request 200 and counting them.
struct consumer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> notifies{0};
    std::thread thread;
    consumer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 64);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                std::string got;
                char buf[4096];
                // Head and body: the body ends the envelope.
                while (got.find("</env:Envelope>") == std::string::npos) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 2000) <= 0)
                        break;
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, size_t(n));
                }
                if (got.find("<wsnt:Notify>") != std::string::npos)
                    notifies++;
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                ssize_t w = write(c, answer, sizeof answer - 1);
                (void)w;
                close(c);
            }
        });
    }
    ~consumer()
    {
        stop = true;
        thread.join();
        close(fd);
    }
};

event_record crossing(int i)
{
    event_record e;
    e.rule = "r";
    e.topic = "tns1:RuleEngine/LineDetector/Crossed";
    e.utc_us = g_get_real_time();
    e.source = {{"VideoSourceConfigurationToken", "VideoSourceConfig_0"},
                {"VideoAnalyticsConfigurationToken", "0"},
                {"Rule", "r"}};
    e.data = {{"ObjectId", std::to_string(i)}};
    return e;
}

TEST(PushThreads, SubscriptionsComeAndGoWhileEventsFlow)
{
    pull_settings s;
    s.max_push_subscriptions = 1000;
    s.queue_length = 16;
    pull_points::configure(s);
    pull_points::clear();
    push_settings ps;
    ps.networks = "127.0.0.0/8";
    ps.connect_timeout_ms = 1000;
    ps.send_timeout_ms = 2000;
    ps.give_up_ms = 1000;
    std::string error;
    ASSERT_TRUE(push::configure(ps, &error)) << error;
    push::start();
    consumer listening;
    std::string url = "http://127.0.0.1:" + std::to_string(listening.port) + "/events";
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop; i++) {
            pull_points::event_in(crossing(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; c++) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < 10; round++) {
                std::string id;
                gint64 now = g_get_real_time();
                gint64 lease = (round % 3 == 2 ? 30 : 5000) * 1000;
                // Every third client's consumer refuses connections: its subscription ends.
                std::string to = c % 3 == 2 ? "http://127.0.0.1:1/" : url;
                if (pull_points::create(event_filter(), true, now + lease, lease, &id, subscription_owner(), to,
                                        "http://127.0.0.1/onvif/event_service/subscription/") != pull_status::OK)
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pull_points::renew(id, g_get_real_time() + lease, lease);
                pull_points::synchronize(id);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (round % 2)
                    pull_points::unsubscribe(id);
            }
        });
    }
    for (auto &t : clients)
        t.join();
    // Subscriptions left live: the sender keeps posting to them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listening.notifies < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(listening.notifies, 20);
    stop = true;
    producer.join();
    push::stop();
    pull_points::clear();
}

} // namespace
