/* The rule cache's key of a rule, shared by the module and the analytics
 * library: the rule name, "_" and the configuration token's 32-bit value in
 * decimal ("door_7"). The module finds the rules of a request through it, the
 * library enters the rules a provider lists under it. */
#ifndef PLATFORM_RULE_KEY_H
#define PLATFORM_RULE_KEY_H

#include <glib.h>

#include <errno.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key of rule `name` of the configuration whose token value is `token`.
 * Released with g_free. */
static inline char *rule_cache_key(const char *name, gint32 token)
{
    return g_strdup_printf("%s_%" G_GINT32_FORMAT, name, token);
}

/* The value of a configuration token text. Non-zero, with *value set, when
 * what strtol reads as a base-10 number is the whole text and fits 32 bits
 * (leading blanks, a sign and leading zeros allowed: " 7", "+7" and "007"
 * are 7). Zero for any other text ("", "bogus", "7x", "0x7", a number out
 * of range), which names no configuration that can hold rules. */
static inline int rule_token_parse(const char *text, gint32 *value)
{
    if (!text)
        return 0;
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < G_MININT32 || v > G_MAXINT32)
        return 0;
    *value = (gint32)v;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
