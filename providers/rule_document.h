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
 * (SAMPLE_PROVIDER_ERROR_REFUSED) with the reason the document is refused. */
bool check_rule_document(const std::string &document, const char *root_name,
                         const std::vector<const rule_type *> &served, rule_record *out, GError **error);

#endif
