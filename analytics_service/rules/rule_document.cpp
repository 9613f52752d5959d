// The rule document a rule provider receives.
#include "rule_document.h"

#include "analytics.h"
#include "tan_service.h"
#include "wsd.h"

#include <glib.h>

#include <cstring>

int (*rule_document_put)(struct soap *, const struct tt__Config *, const char *,
                         const char *) = soap_put_tt__Config;

struct soap *rule_document_context_new(void)
{
    struct soap *ctx = soap_new1(0x220000);
    if (ctx) {
        // Texts are UTF-8: without this the serializer would write each byte
        // of a non-ASCII rule name as a character of its own.
        soap_set_omode(ctx, SOAP_C_UTFSTRING);
        soap_begin_send(ctx);
    }
    return ctx;
}

void rule_document_context_free(struct soap *ctx)
{
    if (!ctx)
        return;
    soap_end_send(ctx);
    soap_end(ctx);
    soap_done(ctx);
    soap_free(ctx);
}

struct soap *rule_document_context_kept(void)
{
    static struct soap *kept = nullptr; // under cache_mutex
    if (!kept)
        return kept = rule_document_context_new();
    // What the last request left is ended as rule_document_context_free
    // would end it; then sending begins again as for a new context.
    soap_end_send(kept);
    soap_end(kept);
    soap_begin_send(kept);
    return kept;
}

char *rule_document_build(struct soap *ctx, const struct tt__Config *rule, const char *root)
{
    if (!ctx)
        return NULL;
    char *document = NULL;
    fsend_start(ctx, 1024);
    if (rule_document_put(ctx, rule, "tt:Rule", NULL) != SOAP_OK) {
        g_log(NULL, G_LOG_LEVEL_WARNING, "Failed to serialize rule %s\n", rule->Name);
    } else {
        const char *text = fsend_get_buf(ctx);
        const char *from = text ? strstr(text, "<tt:Rule ") : NULL;
        if (from) {
            bool modify = strcmp(root, "ModifyRules") == 0;
            document = g_strdup_printf("%s%s%s",
                                       modify ? "<ModifyRules xmlns:tt=\"" TT_NAMESPACE "\">"
                                              : "<CreateRules xmlns:tt=\"" TT_NAMESPACE "\">",
                                       from, modify ? "</ModifyRules>" : "</CreateRules>");
        }
    }
    fsend_end(ctx);
    return document;
}

char *rule_document_parameters(const char *document)
{
    return extract_string(document, "<tt:Parameters>", "</tt:Parameters>");
}
