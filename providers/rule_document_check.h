/* Checking a rule document: the XML text the analytics service sends for a
 * new or changed rule,
 *   <CreateRules xmlns:tt="..."><tt:Rule Name=".." Type="tt:..">
 *     <tt:Parameters>...</tt:Parameters></tt:Rule></CreateRules>
 * (root ModifyRules for a change). */
#ifndef SAMPLE_RULE_DOCUMENT_CHECK_H
#define SAMPLE_RULE_DOCUMENT_CHECK_H

#include "rule_store.h"
#include "rule_types.h"

#include <glib.h>

#include <string>
#include <vector>

/* What one rule may hold: a client's rules cost the provider (and the
 * daemon, which caches and echoes them) at most this much each. */
struct rule_bounds {
    size_t name_chars = 256;       /* a rule's name, a parameter's name, in characters */
    size_t value_bytes = 4096;     /* a SimpleItem's Value; an ElementItem's content as written */
    size_t items = 64;             /* items (SimpleItem, ElementItem, Extension) in tt:Parameters */
    size_t elements = 64;          /* elements inside those items, in all */
    size_t document_bytes = 16384; /* the whole rule document */
};

/* Valid UTF-8 text as a reason or a log line shows it: its first `chars`
 * characters, followed by "..." when there are more. */
std::string text_cut(const std::string &text, long chars);

/* Parses and checks the document against the rule types served and the
 * bounds. Fills out->name, out->type (canonical tt: form) and
 * out->parameters, or fails with the reason the document is refused:
 * SAMPLE_PROVIDER_ERROR_OVER_BOUND when it is over one of the bounds (the
 * reason names it), else SAMPLE_PROVIDER_ERROR_REFUSED. A reason quotes at
 * most the first 256 characters of a value of the document. Motion
 * region points lie within `source` (the video source's pixels); every
 * other shape's points in normalized coordinates ([-1, 1]). */
bool check_rule_document(const std::string &document, const char *root_name,
                         const std::vector<const rule_type *> &served, rule_record *out, GError **error,
                         const rule_bounds &bounds = rule_bounds(), const video_bounds &source = video_bounds());

/* A motion region rule stored with its polygon in normalized coordinates,
 * brought to the pixels of `bounds` (the same region of the image). Other
 * rules, and parameters that do not parse, are left as they are. */
void region_to_bounds(rule_record *rule, const video_bounds &bounds);

/* Seconds of an xs:duration of days, hours, minutes and seconds
 * ("P1DT2H", "PT0.5S"), or -1 when the text is not one (years and months
 * have no fixed length and are not taken). */
double duration_seconds(const std::string &text);

/* Whether the text is an xs:time without a zone ("hh:mm:ss" with an
 * optional fraction of a second); *seconds: since midnight. */
bool time_of_day_seconds(const std::string &text, double *seconds);

#endif
