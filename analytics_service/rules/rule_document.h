// The rule document a rule provider receives for a new or changed rule:
//   <CreateRules xmlns:tt="..."><tt:Rule Name=".." Type=".."><tt:Parameters>
//   ...</tt:Parameters></tt:Rule></CreateRules>
// (root ModifyRules for a change), one rule per document.
#ifndef RULES_RULE_DOCUMENT_H
#define RULES_RULE_DOCUMENT_H

#include "tanH.h"

#include <memory>

// A context to serialize rules through (mode 0x220000, sending begun),
// released with rule_document_context_free.
struct soap *rule_document_context_new(void);
void rule_document_context_free(struct soap *ctx);

// The module's own context, begun afresh for the request that asks for it
// (NULL when memory runs out). Setting a context up costs more than the rest
// of a CreateRules in the module, so one is made at first use and kept; only
// one request may hold it at a time: callers hold cache_mutex for as long as
// they use it.
struct soap *rule_document_context_kept(void);

struct rule_context_deleter {
    void operator()(struct soap *ctx) const { rule_document_context_free(ctx); }
};
using rule_context = std::unique_ptr<struct soap, rule_context_deleter>;

// The rule document of `rule` with the root element `root` ("CreateRules" or
// "ModifyRules"), released with g_free; NULL when the rule has none (it does
// not serialize, which is logged, or its text holds no "<tt:Rule ").
char *rule_document_build(struct soap *ctx, const struct tt__Config *rule, const char *root);

// Writes a rule as an element: soap_put_tt__Config, or in unit tests a
// stand-in that fails.
extern int (*rule_document_put)(struct soap *, const struct tt__Config *, const char *, const char *);

// The parameters text of a document (GLib memory), NULL when it has none.
char *rule_document_parameters(const char *document);

#endif
