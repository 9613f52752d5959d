// The host's UsernameToken check: reading a token, the clock window, and
// the verdict on a claim (password digest, replayed or new nonce).
#include "token_check.h"

#include "username_token.h"
#include "wsdH.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A token as a client sends it, with each part replaceable.
const char DIGEST[] = "ZGlnZXN0";
// Twenty-four base64 characters ending in two pads stand for 24 / 4 * 3 - 2 = 16 bytes, the nonce
// size that the reading test expects.
const char NONCE[] = "LKqI6G/AikKCQrN0zqZFlg==";
const char CREATED[] = "2010-09-16T07:50:45Z";

// A token as a client sends it; a null part is left out.
struct token_parts {
    const char *type;
    // Held by value because some cases compute the text at run time. An empty string still yields
    // a nonce element, which is another case than with_nonce being false.
    std::string nonce;
    const char *created;
    // False makes the token's pointer null, as if the element had not been sent. The defaults let
    // a case name only what it leaves out.
    bool with_password = true, with_nonce = true;
};

// Builds the token in place without copying any text: its pointers lead into the given parts and
// into this object's own members. The parts must therefore outlive it, and a copy would still
// point into the first object.
struct built_token {
    _wsse__Password password{};
    _wsse__Nonce nonce{};
    _wsse__UsernameToken token{};
    explicit built_token(const token_parts &p)
    {
        // The structures hold non-const pointers, hence the casts. Several of these texts are
        // string literals, so the code under test must only read them.
        password.__item = const_cast<char *>(DIGEST);
        password.Type = const_cast<char *>(p.type);
        nonce.__item = const_cast<char *>(p.nonce.c_str());
        token.Username = const_cast<char *>("user");
        token.Password = p.with_password ? &password : nullptr;
        token.Nonce = p.with_nonce ? &nonce : nullptr;
        token.wsu__Created = const_cast<char *>(p.created);
    }
};

// Encodes by length, so zero bytes in the input count too. GLib's text is copied before it is
// freed.
std::string base64(const std::string &bytes)
{
    gchar *text = g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

} // namespace

TEST(TokenCheck, ReadTakesCompleteTokensOnly)
{
    // The two sizes around the byte limit: the first must be read, the second, one byte longer,
    // must be refused.
    const std::string longest = base64(std::string(WSD_TOKEN_MAX_NONCE_BYTES, 'n'));
    const std::string one_more = base64(std::string(WSD_TOKEN_MAX_NONCE_BYTES + 1, 'n'));
    // One character over the limit on the encoded text, which is a separate bound from the one on
    // the decoded bytes. Both give the same reason.
    const std::string huge(WSD_TOKEN_MAX_NONCE_TEXT + 1, 'A');
    const char *digest_type = WSD_TOKEN_PASSWORD_DIGEST;
    struct {
        const char *label;
        token_parts parts;
        const char *why; // null: read
        bool told;       // the reason is told to the sender
    } cases[] = {
        {"complete", {digest_type, NONCE, CREATED}, nullptr, false},
        {"no type given", {nullptr, NONCE, CREATED}, nullptr, false},
        {"nonce of the longest size", {digest_type, longest, CREATED}, nullptr, false},
        {"no password", {digest_type, NONCE, CREATED, false}, "no password digest", false},
        {"password as text", {"...#PasswordText", NONCE, CREATED}, "password not sent as a digest", false},
        {"no nonce", {digest_type, NONCE, CREATED, true, false}, "no nonce", false},
        {"empty nonce", {digest_type, "", CREATED}, "no nonce", false},
        {"nonce that decodes to nothing", {digest_type, "!!!!", CREATED}, "no nonce", false},
        {"nonce one byte too long", {digest_type, one_more, CREATED}, "nonce too long", true},
        {"nonce text too long to decode", {digest_type, huge, CREATED}, "nonce too long", true},
        {"no created time", {digest_type, NONCE, nullptr}, "no created time", false},
        {"empty created time", {digest_type, NONCE, ""}, "no created time", false},
        {"created time not a time", {digest_type, NONCE, "yesterday"}, "created time not readable", false},
    };
    for (const auto &c : cases) {
        // Token, claim and refusal are made anew for each case, so nothing read from one token can
        // make the next one pass.
        built_token t(c.parts);
        wsd_token_claim claim;
        wsd_token_refusal refusal;
        bool ok = wsd_token_read(&t.token, &claim, &refusal);
        // A case without a reason is one that must be read, so the table needs no separate column
        // for the result.
        EXPECT_EQ(ok, c.why == nullptr) << c.label;
        EXPECT_EQ(claim.name, "user") << c.label << ": the name is read for the log in any case";
        if (c.why) {
            EXPECT_STREQ(refusal.why, c.why) << c.label;
            // The sender's text must be filled exactly where the table says so. For the other
            // refusals only the internal reason is set, and the sender's text stays empty.
            EXPECT_EQ(!refusal.told.empty(), c.told) << c.label;
        }
    }
    // The complete token once more, now for the values read from it, which the table does not look
    // at.
    const token_parts complete{digest_type, NONCE, CREATED};
    built_token t(complete);
    wsd_token_claim claim;
    wsd_token_refusal refusal;
    ASSERT_TRUE(wsd_token_read(&t.token, &claim, &refusal));
    // Created is kept as the text that was sent, because the digest is computed over that text and
    // not over the parsed time.
    EXPECT_EQ(claim.created, "2010-09-16T07:50:45Z");
    // The same time in microseconds since 1970: 14868 days * 86400 + 28245 seconds (07:50:45) =
    // 1284623445 seconds.
    EXPECT_EQ(claim.created_us, G_GINT64_CONSTANT(1284623445) * G_TIME_SPAN_SECOND);
    // The nonce is held as decoded bytes, 16 of them, while the digest below stays in its base64
    // form.
    EXPECT_EQ(claim.nonce.size(), 16u);
    EXPECT_EQ(claim.digest, "ZGlnZXN0");
}

TEST(TokenCheck, FreshWithinTheWindowBothWaysEdgesIncluded)
{
    // The window then reaches from 700 s to 1300 s. Both edges are fresh, and a single microsecond
    // beyond either one is not.
    const gint64 now = 1000 * G_TIME_SPAN_SECOND, window = 300 * G_TIME_SPAN_SECOND;
    struct {
        gint64 created;
        bool fresh;
    } cases[] = {
        {now, true},
        {now - window, true},
        {now + window, true},
        {now - window - 1, false},
        {now + window + 1, false},
        {0, false},
    };
    // A failure prints the distance from now in microseconds, for example -300000001 for the case
    // just past the old edge.
    for (const auto &c : cases)
        EXPECT_EQ(wsd_token_fresh(c.created, now, window), c.fresh) << (c.created - now);
}

TEST(TokenCheck, VerdictOnAClaim)
{
    const gint64 created = G_GINT64_CONSTANT(1284623445) * G_TIME_SPAN_SECOND;
    // Two readings taken together: the wall clock, here equal to the created time, and a monotonic
    // clock at an arbitrary 50 s.
    const nonce_clock at_created{created, 50 * G_TIME_SPAN_SECOND};
    wsd_token_claim claim;
    claim.name = "user";
    claim.nonce = "sixteen bytes !!";
    claim.created = "2010-09-16T07:50:45Z";
    claim.created_us = created;
    // The digest covers nonce, created text and password, so it has to be computed after the first
    // two are set, and again whenever one of them changes.
    claim.digest = wsd_token_digest(claim.nonce, claim.created, "userpassword");
    wsd_user user{WSD_LEVEL_USER, "userpassword", "", ""};
    // Has a stored digest but no password to compute the token's digest from. It is refused with a
    // reason of its own, not as a wrong password.
    wsd_user digest_only{WSD_LEVEL_USER, "", std::string(32, 'a'), ""};
    wsd_user other_password{WSD_LEVEL_USER, "userpassword2", "", ""};
    // The order of the cases matters, as they share one memory: "good" leaves its nonce there, and
    // "replayed" sends the same claim again to meet it.
    struct {
        const char *label;
        const wsd_user *user;
        nonce_clock now;
        const char *why; // null: accepted
    } cases[] = {
        {"good", &user, at_created, nullptr},
        {"replayed", &user, at_created, "nonce already used"},
        {"unknown user", nullptr, at_created, "unknown user or wrong password"},
        {"wrong password", &other_password, at_created, "unknown user or wrong password"},
        {"digest-only user", &digest_only, at_created,
         "user has no password for UsernameToken (HTTP digest only)"},
        {"too old", &user, {created + 301 * G_TIME_SPAN_SECOND, 0}, "created time outside the allowed window"},
        {"from the future",
         &user,
         {created - 301 * G_TIME_SPAN_SECOND, 0},
         "created time outside the allowed window"},
    };
    nonce_memory memory;
    // The two cases 301 s away from created lie one second outside this window, one on each side.
    memory.limits.window_us = 300 * G_TIME_SPAN_SECOND;
    for (const auto &c : cases) {
        wsd_token_refusal refusal;
        // After the first case the memory holds this nonce, yet the user, password and time cases
        // must still give their own reasons and not "nonce already used".
        bool ok = wsd_token_verify(claim, c.user, &memory, c.now, &refusal);
        EXPECT_EQ(ok, c.why == nullptr) << c.label;
        if (c.why) {
            EXPECT_STREQ(refusal.why, c.why) << c.label;
        }
    }
    // Only the accepted token's nonce is remembered.
    EXPECT_EQ(memory.held, 1u);

    // A full share is told to the sender, with the window.
    nonce_memory full;
    // With these limits a single accepted nonce fills the user's share, so the next login is
    // refused although its password and time are right.
    full.limits = nonce_limits{300 * G_TIME_SPAN_SECOND, 1, 10};
    wsd_token_refusal refusal;
    ASSERT_TRUE(wsd_token_verify(claim, &user, &full, at_created, &refusal));
    // A nonce not seen before, so that the refusal comes from the full share and not from a
    // replay. The digest has to follow it.
    claim.nonce = "another nonce!!!";
    claim.digest = wsd_token_digest(claim.nonce, claim.created, "userpassword");
    EXPECT_FALSE(wsd_token_verify(claim, &user, &full, at_created, &refusal));
    // The 300 in the text is the window of the limits above, turned from microseconds into
    // seconds.
    EXPECT_EQ(refusal.told, "Sender not Authorized: too many logins of this user within 300 s; retry later");

    // A token made before the memory began is told so, with the start to
    // the microsecond and how a lagging client learns the device's time.
    nonce_memory started;
    // The memory starts 1.5 s after the token was created, on both clocks: 07:50:45 + 1.5 s is the
    // 07:50:46.500000 in the text below.
    started.limits.start = nonce_clock{created + 1500000, at_created.mono_us + 1500000};
    wsd_token_refusal early;
    // Checked 2 s after creation, half a second after the start. The claim still carries the
    // second nonce and its matching digest, so the password is not what refuses it.
    EXPECT_FALSE(wsd_token_verify(claim, &user, &started,
                                  {created + 2 * G_TIME_SPAN_SECOND, at_created.mono_us + 2 * G_TIME_SPAN_SECOND},
                                  &early));
    EXPECT_STREQ(early.why, "created before the daemon started");
    EXPECT_EQ(early.told, "Sender not Authorized: the token was created before the device started (at "
                          "2010-09-16T07:50:46.500000Z); a client whose clock is behind the device's reads the "
                          "device's time with GetSystemDateAndTime");
    // A token refused for its age leaves no nonce behind.
    EXPECT_EQ(started.held, 0u);
}

// Created is read as GLib's ISO 8601 reader reads it (UTC when no zone is
// named), whichever way the text is taken: the form clients send, other
// forms, and texts that are no time at all.
TEST(TokenCheck, CreatedReadAsGlibReadsIt)
{
    // The reference reading: false for a text GLib refuses, leaving *us alone, otherwise
    // microseconds since 1970. For 1969-12-31T23:59:59Z that is -1000000.
    auto glib = [](const char *text, gint64 *us) {
        GTimeZone *utc = g_time_zone_new_utc();
        GDateTime *t = g_date_time_new_from_iso8601(text, utc);
        // Can be released at once, as the date holds its own reference to the zone.
        g_time_zone_unref(utc);
        if (!t)
            return false;
        *us = g_date_time_to_unix(t) * G_TIME_SPAN_SECOND + g_date_time_get_microsecond(t);
        g_date_time_unref(t);
        return true;
    };
    // No expected result is listed, since GLib's answer decides for each text. Among them are leap
    // days (2000 has one, 1900 and 2023 do not), fields out of range, other zones and separators,
    // and a year starting with a full-width digit.
    const char *texts[] = {
        "2010-09-16T07:50:45Z",
        "1970-01-01T00:00:00Z",
        "1969-12-31T23:59:59Z",
        "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",
        "2026-12-23T00:14:05.1Z",
        "2026-12-23T00:14:05.123456Z",
        "2026-12-23T00:14:05.000001Z",
        "2026-12-23T00:14:05.999999Z",
        "2026-12-23T00:14:05.1234567Z",
        "2026-12-23T00:14:05,5Z",
        "2024-02-29T12:00:00Z",
        "2023-02-29T12:00:00Z",
        "2000-02-29T12:00:00Z",
        "1900-02-29T12:00:00Z",
        "2026-04-31T00:00:00Z",
        "2026-12-31T23:59:59.5Z",
        "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z",
        "2026-01-00T00:00:00Z",
        "2026-01-01T24:00:00Z",
        "2026-01-01T23:60:00Z",
        "2026-01-01T23:59:60Z",
        "2026-01-01T12:00:00",
        "2026-01-01T12:00:00+02:00",
        "2026-01-01T12:00:00-0130",
        "2026-01-01T12:00:00z",
        "2026-01-01 12:00:00Z",
        "2026-01-01T12:00:00.Z",
        "2026-01-01T12:00:00ZZ",
        "2026-01-01T12:00Z",
        "20260101T120000Z",
        "2026-1-01T12:00:00Z",
        "+2026-01-01T12:00:00Z",
        "",
        "Z",
        "2026-01-01T12:00:0aZ",
        "２026-01-01T12:00:00Z",
    };
    for (const char *text : texts) {
        gint64 want = -1, got = -1;
        const bool want_ok = glib(text, &want);
        EXPECT_EQ(wsd_token_read_created(text, &got), want_ok) << text;
        // When both refuse the text there is no time to compare.
        if (want_ok) {
            EXPECT_EQ(got, want) << text;
        }
    }
    // Every second of a few days around a leap day and a year's end, with
    // fractions of every length.
    for (gint64 start : {G_GINT64_CONSTANT(1709164800), G_GINT64_CONSTANT(1798675200)}) {
        // Covers the day before start and the day from it: 28 and 29 February 2024, then 30 and 31
        // December 2026. The step of 37 shares no factor with 60, so all values of the seconds
        // field come up.
        for (gint64 t = start - 86400; t < start + 86400; t += 37) {
            GDateTime *dt = g_date_time_new_from_unix_utc(t);
            gchar *secs = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
            g_date_time_unref(dt);
            // A six-digit number cut to between one and six digits. For t = 1709078400 the number
            // is 978400 and t % 6 is 0, which leaves "9"; the next t gives 978437 and two digits,
            // "97".
            const std::string fraction = std::to_string(100000 + t % 900000).substr(0, 1 + t % 6);
            for (const std::string &text : {std::string(secs) + "Z", std::string(secs) + "." + fraction + "Z"}) {
                gint64 want = -1, got = -1;
                // Unlike in the list above, GLib must accept these texts, so agreement on a
                // refusal does not count. The first mismatch ends the test instead of printing
                // thousands.
                ASSERT_TRUE(glib(text.c_str(), &want)) << text;
                ASSERT_TRUE(wsd_token_read_created(text.c_str(), &got)) << text;
                ASSERT_EQ(got, want) << text;
            }
            g_free(secs);
        }
    }
}
