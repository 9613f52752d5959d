// HTTP digest computations, nonces, header parsing and the failed-login
// delay of the host's authentication.
#include "http_digest.h"
#include "login_slowdown.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// The worked example of RFC 7616 (section 3.9.1), both algorithms.
TEST(Digest, ResponseMatchesPublishedExample)
{
    struct {
        wsd_digest_algorithm alg;
        const char *response;
    } cases[] = {
        {WSD_DIGEST_MD5, "8ca523f5e9506fed4657c9700eebdbec"},
        {WSD_DIGEST_SHA256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto &c : cases) {
        std::string ha1 = wsd_digest_hash(c.alg, "Mufasa:http-auth@example.org:Circle of Life");
        EXPECT_EQ(wsd_digest_response(c.alg, ha1, "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                                      "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "GET", "/dir/index.html"),
                  c.response);
    }
}

TEST(Digest, NonceFreshStaleForged)
{
    const gint64 t0 = 1000 * G_TIME_SPAN_SECOND;
    std::string nonce = wsd_digest_nonce(t0);
    std::string forged = nonce;
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    std::string other_time = wsd_digest_nonce(t0 + 1).substr(0, 16) + nonce.substr(16);
    struct {
        const char *label;
        std::string nonce;
        gint64 now;
        int expected;
    } cases[] = {
        {"fresh", nonce, t0 + 299 * G_TIME_SPAN_SECOND, 0},
        {"stale", nonce, t0 + 301 * G_TIME_SPAN_SECOND, 1},
        {"issued in the future", nonce, t0 - 1, -1},
        {"mac altered", forged, t0, -1},
        {"time altered", other_time, t0 + 10, -1},
        {"not hex", std::string(48, 'z'), t0, -1},
        {"truncated", nonce.substr(0, 40), t0, -1},
        {"empty", "", t0, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wsd_digest_nonce_check(c.nonce, c.now, 300), c.expected) << c.label;
}

TEST(Digest, AuthorizationHeaderParsing)
{
    std::map<std::string, std::string> p;
    ASSERT_TRUE(wsd_digest_parse("Digest username=\"a\\\"b\", Realm=\"wsd\", nc=00000001, qop=auth, "
                                 "uri=\"/onvif/services\", response=\"ab, cd\"",
                                 &p));
    EXPECT_EQ(p["username"], "a\"b");
    EXPECT_EQ(p["realm"], "wsd");
    EXPECT_EQ(p["nc"], "00000001");
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["response"], "ab, cd");
    for (const char *bad : {"Basic YWRtaW46YWRtaW4=", "Digest username=\"open", "Digest noequals",
                            "Digest a=1, a=2", "Digest "})
        EXPECT_FALSE(wsd_digest_parse(bad, &p)) << bad;
}

TEST(Digest, FailureDelayGrowsAndIsBounded)
{
    struct {
        int failures, step, max, expected;
    } cases[] = {
        {1, 500, 5000, 0}, {2, 500, 5000, 500}, {4, 500, 5000, 1500},
        {100, 500, 5000, 5000}, {1000000, 500, 5000, 5000}, {5, 0, 5000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wsd_failure_delay_ms(c.failures, c.step, c.max), c.expected) << c.failures;
}
