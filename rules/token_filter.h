// The user data of get_rules_with_token: selects the cached rules of one
// video analytics configuration while the rule cache is enumerated.
#ifndef RULES_TOKEN_FILTER_H
#define RULES_TOKEN_FILTER_H

#include <glib.h>

struct token_filter {
    const char *token_text; // the request's configuration token, not owned
    gint32 count;           // entries that matched
    GList *keys;            // a copy of the key of each match, in enumeration order
};

#endif
