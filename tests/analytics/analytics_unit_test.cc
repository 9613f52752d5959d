/* The library's text and cache helpers, without a bus. */
#include "analytics.h"
#include "analytics_internal.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

/* The module defines the lock; so does each test program. */
GMutex cache_mutex;

namespace {

TEST(ExtractString, Table)
{
    // Rows fix where the end marker is looked for: after the start marker, not from the beginning
    // of the text. In "abab" with "ab" for both, the start matches at 0, the search goes on from 2
    // and matches there, so the text between is empty rather than missing.
    struct {
        const char *text, *start, *end;
        const char *want; /* null: no text */
    } cases[] = {
        {"<a>x</a>", "<a>", "</a>", "x"},
        {"pre<a>in <b/> side</a>post", "<a>", "</a>", "in <b/> side"},
        {"<a></a>", "<a>", "</a>", ""},
        {"<a>x", "<a>", "</a>", nullptr},
        {"x</a>", "<a>", "</a>", nullptr},
        {"</a><a>y", "<a>", "</a>", nullptr},          /* end only before start */
        {"<a>1</a><a>2</a>", "<a>", "</a>", "1"},      /* first start, next end */
        {"<a>1<a>2</a>3</a>", "<a>", "</a>", "1<a>2"}, /* nested: next end wins */
        {"</a>z<a>q</a>", "<a>", "</a>", "q"},
        {"abab", "ab", "ab", ""},
        {"", "<a>", "</a>", nullptr},
        {nullptr, "<a>", "</a>", nullptr},
    };
    for (const auto &c : cases) {
        std::string before = c.text ? c.text : "";
        char *got = extract_string(c.text, c.start, c.end);
        if (c.want) {
            ASSERT_NE(got, nullptr) << before;
            EXPECT_STREQ(got, c.want) << before;
        } else {
            EXPECT_EQ(got, nullptr) << before;
        }
        if (c.text) {
            EXPECT_EQ(before, c.text) << "input changed";
        }
        g_free(got);
    }
}

// The result is meant to be handed to add_ruleconfig_to_cache, which takes it over even when it
// refuses. malloc does not clear memory, so a field left unset here would hold garbage.
ruleconfig *record(const char *name)
{
    auto *r = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
    r->token = 1;
    r->name = strdup(name);
    r->type = strdup("tt:LineDetector");
    r->parameters = g_strdup("<p/>");
    return r;
}

TEST(RuleCache, WithoutCacheNothingIsStoredAndNothingLeaks)
{
    // Holds if this test runs before the one that calls analytics_init_dbus, or after that one's
    // shutdown, which resets the table to null.
    ASSERT_EQ(rule_hash, nullptr);
    EXPECT_EQ(cache_contains_rule("r_1"), 0);
    /* ownership passes even on refusal: the sanitizer build sees a leak */
    EXPECT_EQ(add_ruleconfig_to_cache(g_strdup("r_1"), record("r")), 0);
    EXPECT_EQ(get_rule_provider("tt:LineDetector"), nullptr);
    EXPECT_EQ(wsanalytics_dbus_create_rules(nullptr, 1, "<x/>"), 0);
    free_ruleconfig(nullptr);
}

TEST(RuleCache, StoresOnceAndRefusesDuplicates)
{
    // No bus can be reached at this path; the asserts below show that the tables exist after init
    // all the same.
    g_setenv("ANALYTICS_DBUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
    analytics_init_dbus();
    g_mutex_lock(&cache_mutex);
    ASSERT_NE(rule_hash, nullptr);
    ASSERT_NE(provider_hash, nullptr);
    EXPECT_EQ(add_ruleconfig_to_cache(g_strdup("r_1"), record("r")), 1);
    EXPECT_NE(cache_contains_rule("r_1"), 0);
    // The refused record is given up, while the one stored first must stay readable, as the lookup
    // below checks.
    EXPECT_EQ(add_ruleconfig_to_cache(g_strdup("r_1"), record("r")), 0);
    EXPECT_EQ(add_ruleconfig_to_cache(nullptr, record("r")), 0);
    EXPECT_EQ(add_ruleconfig_to_cache(g_strdup("q_1"), nullptr), 0);
    auto *kept = static_cast<ruleconfig *>(g_hash_table_lookup(rule_hash, "r_1"));
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->parameters, "<p/>");
    EXPECT_TRUE(g_hash_table_remove(rule_hash, "r_1")); /* frees key and record */
    EXPECT_EQ(cache_contains_rule("r_1"), 0);
    g_mutex_unlock(&cache_mutex);
    analytics_shutdown_dbus();
    EXPECT_EQ(rule_hash, nullptr);
}

} // namespace
