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
    // Each algorithm runs on the same user, realm, password and request data, so a difference
    // between the two results comes from the hash alone.
    struct {
        wsd_digest_algorithm alg;
        const char *response;
    } cases[] = {
        {WSD_DIGEST_MD5, "8ca523f5e9506fed4657c9700eebdbec"},
        {WSD_DIGEST_SHA256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto &c : cases) {
        // The response is built from the hash of "user:realm:password", not from the password
        // itself. Both steps must use the same algorithm.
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
    // Swaps the last character for another hex digit, so length and alphabet stay valid and the
    // refusal has to come from the comparison of the MAC.
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    // The first 16 characters come from a nonce issued one microsecond later, the rest from the
    // first nonce. Both parts are genuine but don't belong together, which shows that the MAC
    // covers the time. The case checks at t0 + 10, so the altered time isn't refused for lying in
    // the future.
    std::string other_time = wsd_digest_nonce(t0 + 1).substr(0, 16) + nonce.substr(16);
    // clang-format off
    struct {
        const char *label;
        std::string nonce;
        gint64 now;
        // 0 is a valid nonce within its lifetime, 1 a genuine one that is too old, -1 one that is
        // refused outright. The lifetime is passed as 300 seconds while the times are in
        // microseconds, so 299 s gives 0 and 301 s gives 1.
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
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(wsd_digest_nonce_check(c.nonce, c.now, 300), c.expected) << c.label;
}

TEST(Digest, AuthorizationHeaderParsing)
{
    std::map<std::string, std::string> p;
    // Covers the quoting rules in one header: an escaped quote inside a value, a comma inside
    // quotes that must not end the parameter, and unquoted values. "Realm" must be found as
    // "realm", so names are stored in lower case.
    ASSERT_TRUE(wsd_digest_parse("Digest username=\"a\\\"b\", Realm=\"wsd\", nc=00000001, qop=auth, "
                                 "uri=\"/onvif/services\", response=\"ab, cd\"",
                                 &p));
    EXPECT_EQ(p["username"], "a\"b");
    EXPECT_EQ(p["realm"], "wsd");
    EXPECT_EQ(p["nc"], "00000001");
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["response"], "ab, cd");
    // In turn: another scheme, a quote left open, a parameter without "=", a name given twice, and
    // the scheme with no parameters.
    for (const char *bad :
         {"Basic YWRtaW46YWRtaW4=", "Digest username=\"open", "Digest noequals", "Digest a=1, a=2", "Digest "})
        EXPECT_FALSE(wsd_digest_parse(bad, &p)) << bad;
}

TEST(Digest, FailureDelayGrowsAndIsBounded)
{
    // The first failure costs nothing and each further one adds a step, up to the maximum: 4
    // failures give 3 * 500 = 1500 ms, while 100 would give 49500 and are held at 5000. A step of
    // 0 turns the delay off.
    struct {
        int failures, step, max, expected;
    } cases[] = {
        {1, 500, 5000, 0},      {2, 500, 5000, 500},        {4, 500, 5000, 1500},
        {100, 500, 5000, 5000}, {1000000, 500, 5000, 5000}, {5, 0, 5000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wsd_failure_delay_ms(c.failures, c.step, c.max), c.expected) << c.failures;
}

TEST(Digest, ClaimReadFromTheParameters)
{
    using params = std::map<std::string, std::string>;
    const params good = {{"username", "admin"}, {"realm", "wsd"},   {"nonce", "n"},  {"uri", "/onvif/services"},
                         {"qop", "auth"},       {"nc", "0000000a"}, {"cnonce", "c"}, {"response", "ABCdef"}};
    // Returns a changed copy of the good parameters, so cases don't affect each other. A null
    // value removes the parameter, while "" keeps it present but empty; both must count as
    // missing.
    auto with = [&](const char *key, const char *value) {
        params p = good;
        if (value)
            p[key] = value;
        else
            p.erase(key);
        return p;
    };
    struct {
        const char *label;
        params p;
        const char *why; // null: read
        // Compared only where the claim is read; in the refused rows it has no effect.
        wsd_digest_algorithm alg;
    } cases[] = {
        {"MD5 by default", good, nullptr, WSD_DIGEST_MD5},
        {"MD5 named", with("algorithm", "md5"), nullptr, WSD_DIGEST_MD5},
        {"SHA-256", with("algorithm", "SHA-256"), nullptr, WSD_DIGEST_SHA256},
        {"session variant", with("algorithm", "MD5-sess"), "digest algorithm not supported", WSD_DIGEST_MD5},
        {"SHA-512-256", with("algorithm", "SHA-512-256"), "digest algorithm not supported", WSD_DIGEST_MD5},
        {"no qop", with("qop", nullptr), "digest without qop=auth", WSD_DIGEST_MD5},
        {"qop auth-int", with("qop", "auth-int"), "digest without qop=auth", WSD_DIGEST_MD5},
        {"no nonce", with("nonce", nullptr), "digest parameters missing", WSD_DIGEST_MD5},
        {"no cnonce", with("cnonce", ""), "digest parameters missing", WSD_DIGEST_MD5},
        {"nc too short", with("nc", "1"), "digest parameters missing", WSD_DIGEST_MD5},
        {"nc not hex", with("nc", "0000000g"), "digest parameters missing", WSD_DIGEST_MD5},
        {"no response", with("response", nullptr), "digest parameters missing", WSD_DIGEST_MD5},
    };
    for (const auto &c : cases) {
        wsd_digest_claim claim;
        const char *why = nullptr;
        bool ok = wsd_digest_read(c.p, &claim, &why);
        EXPECT_EQ(ok, c.why == nullptr) << c.label;
        // The name is expected in refused claims too, so it has to be filled in before a check
        // that fails returns.
        EXPECT_EQ(claim.name, "admin") << c.label;
        if (c.why) {
            EXPECT_STREQ(why, c.why) << c.label;
        } else {
            EXPECT_EQ(claim.algorithm, c.alg) << c.label;
        }
    }
    wsd_digest_claim claim;
    const char *why = nullptr;
    ASSERT_TRUE(wsd_digest_read(good, &claim, &why));
    // The hex digits are given as "ABCdef" and come out in lower case, the form in which the
    // computed responses are written.
    EXPECT_EQ(claim.response, "abcdef");
    EXPECT_EQ(claim.uri, "/onvif/services");
    EXPECT_EQ(claim.realm, "wsd");
}

TEST(Digest, NonceCountsOncePerNonceAndForgottenNoncesAreStale)
{
    // The steps share this memory and depend on their order. With room for two nonces, "c" pushes
    // out "a", issued at 10. From then on an unremembered nonce issued at 10 or earlier is stale,
    // such as "z" at 5, while "d" at 40 is new.
    wsd_digest_nc_memory m;
    m.capacity = 2;
    struct {
        const char *label;
        const char *nonce;
        gint64 issued;
        unsigned long nc;
        wsd_digest_nc_verdict verdict;
    } steps[] = {
        {"first use", "a", 10, 1, DIGEST_NC_NEW},
        {"next count", "a", 10, 2, DIGEST_NC_NEW},
        {"count again", "a", 10, 1, DIGEST_NC_REUSED},
        {"counts out of order", "a", 10, 7, DIGEST_NC_NEW},
        {"another nonce", "b", 20, 1, DIGEST_NC_NEW},
        {"a third: the oldest is forgotten", "c", 30, 1, DIGEST_NC_NEW},
        {"the forgotten one is stale", "a", 10, 3, DIGEST_NC_STALE},
        {"so is one issued before it", "z", 5, 1, DIGEST_NC_STALE},
        {"remembered ones still count", "b", 20, 1, DIGEST_NC_REUSED},
        {"issued later: new", "d", 40, 1, DIGEST_NC_NEW},
    };
    for (const auto &s : steps)
        EXPECT_EQ(wsd_digest_nc_use(&m, s.nonce, s.issued, s.nc), s.verdict) << s.label;
    EXPECT_LE(m.nonces.size(), 2u);

    // A nonce whose counts fill their share is stale.
    wsd_digest_nc_memory one;
    for (unsigned long nc = 1; nc <= wsd_digest_nc_memory::MAX_NC_PER_NONCE; nc++)
        ASSERT_EQ(wsd_digest_nc_use(&one, "n", 1, nc), DIGEST_NC_NEW);
    EXPECT_EQ(wsd_digest_nc_use(&one, "n", 1, 999999), DIGEST_NC_STALE);

    // With no room at all, each nonce serves once and is then stale.
    wsd_digest_nc_memory none;
    // Nothing can be stored, so the issue time has to decide: after "n" issued at 1 is used, its
    // next count is stale, but "m" issued at 2 is later and still new.
    none.capacity = 0;
    EXPECT_EQ(wsd_digest_nc_use(&none, "n", 1, 1), DIGEST_NC_NEW);
    EXPECT_EQ(wsd_digest_nc_use(&none, "n", 1, 2), DIGEST_NC_STALE);
    EXPECT_EQ(wsd_digest_nc_use(&none, "m", 2, 1), DIGEST_NC_NEW);
    EXPECT_TRUE(none.nonces.empty());
}

TEST(Digest, FailuresCountedPerAddressWithinTheWindow)
{
    const gint64 s = G_TIME_SPAN_SECOND, window = 60 * s;
    wsd_failure_table t;
    struct {
        const char *peer;
        gint64 at;
        int expected;
    } steps[] = {
        {"a", 0, 1},       {"a", 1 * s, 2},   {"b", 2 * s, 1},
        {"a", 30 * s, 3},  {"a", 62 * s, 2}, // those at 0 s and 1 s have left the window
        {"a", 200 * s, 1}, {"b", 200 * s, 1},
    };
    // At 62 s the window reaches back to 2 s, so "a" keeps its failures at 30 s and 62 s and the
    // result is 2. "b" is counted apart.
    for (const auto &st : steps)
        EXPECT_EQ(wsd_failure_note(&t, st.peer, st.at, window), st.expected) << st.peer << " at " << st.at / s;

    // Bounded: per address, and in addresses (the stale ones go first).
    wsd_failure_table many;
    for (size_t i = 0; i < 2 * wsd_failure_table::MAX_PER_ADDRESS; i++)
        wsd_failure_note(&many, "x", 1, window);
    EXPECT_EQ(many.times["x"].size(), wsd_failure_table::MAX_PER_ADDRESS);
    // These failures come at 1000 s, long after the single microsecond at which "x" failed, so "x"
    // is outside the 60 s window when room is needed.
    for (size_t i = 0; i < wsd_failure_table::MAX_ADDRESSES + 10; i++)
        wsd_failure_note(&many, "peer" + std::to_string(i), 1000 * s, window);
    EXPECT_LE(many.times.size(), wsd_failure_table::MAX_ADDRESSES);
    EXPECT_EQ(many.times.count("x"), 0u);
    // A result of 2 shows that this address is still held from the loop. The loop must reach index
    // 4100 for that, so MAX_ADDRESSES has to be at least 4091.
    EXPECT_EQ(wsd_failure_note(&many, "peer4100", 1000 * s, window), 2);
}
