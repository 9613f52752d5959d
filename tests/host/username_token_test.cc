// The UsernameToken digest that the host checks and the command-line client
// sends: the worked example of the ONVIF programmer's guide, and the parts
// a client must get right.
#include "username_token.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

TEST(UsernameToken, DigestOfPublishedExample)
{
    gsize len = 0;
    guchar *nonce = g_base64_decode("LKqI6G/AikKCQrN0zqZFlg==", &len);
    std::string bytes(reinterpret_cast<char *>(nonce), len);
    g_free(nonce);
    EXPECT_EQ(wsd_token_digest(bytes, "2010-09-16T07:50:45Z", "userpassword"), "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    // Each part counts.
    EXPECT_NE(wsd_token_digest(bytes, "2010-09-16T07:50:46Z", "userpassword"), "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    EXPECT_NE(wsd_token_digest(bytes.substr(1), "2010-09-16T07:50:45Z", "userpassword"),
              "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(UsernameToken, ClientPartsAreWhatTheHostTakes)
{
    std::string a = wsd_token_new_nonce(), b = wsd_token_new_nonce();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), WSD_TOKEN_MAX_NONCE_BYTES);
    std::string created = wsd_token_created_now();
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *t = g_date_time_new_from_iso8601(created.c_str(), utc);
    g_time_zone_unref(utc);
    ASSERT_NE(t, nullptr) << created;
    GDateTime *now = g_date_time_new_now_utc();
    EXPECT_LT(std::abs(g_date_time_difference(now, t)), 5 * G_TIME_SPAN_SECOND);
    g_date_time_unref(now);
    g_date_time_unref(t);
}

// What the client sends is what the host's check takes: the digest over
// the nonce's bytes and the Created text as sent.
TEST(UsernameToken, NewTokenTextsCheckOut)
{
    wsd_token_text a = wsd_token_new("secret"), b = wsd_token_new("secret");
    EXPECT_NE(a.nonce_base64, b.nonce_base64);
    gsize len = 0;
    guchar *nonce = g_base64_decode(a.nonce_base64.c_str(), &len);
    std::string bytes(reinterpret_cast<char *>(nonce), len);
    g_free(nonce);
    EXPECT_EQ(bytes.size(), 16u);
    EXPECT_EQ(a.digest, wsd_token_digest(bytes, a.created, "secret"));
    EXPECT_NE(a.digest, wsd_token_digest(bytes, a.created, "secret2"));
    EXPECT_TRUE(g_str_has_suffix(WSD_TOKEN_PASSWORD_DIGEST, WSD_TOKEN_DIGEST_FRAGMENT));
}
