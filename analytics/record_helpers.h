/* Helpers shared by the library and its stand-ins in tests and fuzz targets,
 * so the stand-ins behave as the library does. */
#ifndef ANALYTICS_RECORD_HELPERS_H
#define ANALYTICS_RECORD_HELPERS_H

#include "analytics.h"

/* A new GLib text between the first `start` and the next `end` after it;
 * "" when nothing is between them; NULL when a marker (or the text) is
 * missing. The input is not changed. */
char *analytics_text_between(const char *text, const char *start, const char *end);

/* Releases a ruleconfig record (malloc) with its name and type (strdup) and
 * its parameters (GLib). NULL is ignored. */
void analytics_release_ruleconfig(ruleconfig *record);

/* Called by get_rule_provider (cache_mutex held) with what it found for a
 * rule type: notes for the calling thread that a type whose provider has
 * left the bus is not served for now (wsd_note_failure), else nothing.
 * Defined by the library (registry.cc) and by each stand-in. */
void analytics_note_lookup(const char *rule_type, const rule_provider *found);

#endif
