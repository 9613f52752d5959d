// The user data of get_rules_with_token: selects the cached rules of one
// video analytics configuration while the rule cache is enumerated. Also the
// collector of GetSupportedRules' provider walk.
#ifndef RULES_TOKEN_FILTER_H
#define RULES_TOKEN_FILTER_H

#include <glib.h>

struct token_filter {
    const char *token_text; // the request's configuration token, not owned
    gint32 count;           // entries that matched
    GList *keys;            // a copy of the key of each match, in enumeration order
    // Kept by the callbacks (zero to start): the last link of keys, so that
    // each match is appended in constant time, and the token's value,
    // converted once per walk.
    GList *last = nullptr;
    int converted = 0;
    int valid = 0;
    gint32 value = 0;
};

// Appends an owned text at the end of the filter's keys, in constant time.
inline void token_filter_append(struct token_filter *filter, char *text)
{
    if (!filter->last)
        filter->last = g_list_last(filter->keys);
    GList *appended = g_list_append(filter->last, text);
    if (!filter->keys)
        filter->keys = appended;
    filter->last = filter->last ? filter->last->next : appended;
    filter->count++;
}

#endif
