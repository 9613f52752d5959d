/* Checking a rule document: the XML text the analytics service sends for a
 * new or changed rule,
 *   <CreateRules xmlns:tt="..."><tt:Rule Name=".." Type="tt:..">
 *     <tt:Parameters>...</tt:Parameters></tt:Rule></CreateRules>
 * (root ModifyRules for a change). */
#ifndef SAMPLE_RULE_DOCUMENT_H
#define SAMPLE_RULE_DOCUMENT_H

#include "rule_store.h"
#include "rule_types.h"

#include <glib.h>

#include <string>
#include <vector>

/* Parses and checks the document against the rule types served. Fills
 * out->name, out->type (canonical tt: form) and out->parameters, or fails
 * (SAMPLE_PROVIDER_ERROR_REFUSED) with the reason the document is refused.
 * Motion region points lie within `bounds` (the video source's pixels);
 * every other shape's points in normalized coordinates ([-1, 1]). */
bool check_rule_document(const std::string &document, const char *root_name,
                         const std::vector<const rule_type *> &served, rule_record *out, GError **error,
                         const video_bounds &bounds = video_bounds());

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
