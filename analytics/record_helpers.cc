// The record helpers the library shares with its stand-ins (record_helpers.h):
// the text between two markers, and a ruleconfig's release.
#include "record_helpers.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>

char *analytics_text_between(const char *text, const char *start, const char *end)
{
    if (!text || !start || !end)
        return nullptr;
    const char *from = strstr(text, start);
    if (!from)
        return nullptr;
    // The search resumes after the whole start marker, so overlapping or identical markers cannot
    // match the same characters.
    from += strlen(start);
    const char *to = strstr(from, end);
    if (!to)
        return nullptr;
    return g_strndup(from, static_cast<gsize>(to - from));
}

void analytics_release_ruleconfig(ruleconfig *record)
{
    if (!record)
        return;
    free(record->name);
    free(record->type);
    g_free(record->parameters);
    free(record);
}
