// The rule documents the sample provider checks before it stores a rule.
// A document it accepts must leave a rule whose name, type and parameters
// are usable: a known type, a name, parameters that libxml2 reads inside a
// tt:Parameters element.
#include "rule_document_check.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void no_errors(void *, xmlErrorPtr) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<const rule_type *> served = [] {
        std::vector<const rule_type *> all;
        for (const rule_type &t : all_rule_types())
            all.push_back(&t);
        return all;
    }();
    // The first byte picks the operation the document is for.
    const char *root = size && (data[0] & 1) ? "ModifyRules" : "CreateRules";
    std::string document(reinterpret_cast<const char *>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    rule_record rule;
    GError *why = nullptr;
    if (!check_rule_document(document, root, served, &rule, &why)) {
        g_error_free(why);
        return 0;
    }
    if (rule.name.empty() || !find_rule_type(rule.type)) {
        fprintf(stderr, "accepted rule without a name or with an unknown type: \"%s\" \"%s\"\n",
                rule.name.c_str(), rule.type.c_str());
        abort();
    }
    std::string params = "<tt:Parameters xmlns:tt=\"" TT_NAMESPACE "\" xmlns:axt=\"" ONVIF_RULES_NS "\">" +
                         rule.parameters + "</tt:Parameters>";
    xmlSetStructuredErrorFunc(NULL, no_errors);
    xmlDocPtr parsed = xmlReadMemory(params.data(), static_cast<int>(params.size()), "params.xml", "UTF-8",
                                     XML_PARSE_NONET);
    xmlSetStructuredErrorFunc(NULL, NULL);
    if (!parsed) {
        fprintf(stderr, "accepted parameters that are not well-formed: %s\n", rule.parameters.c_str());
        abort();
    }
    xmlFreeDoc(parsed);
    return 0;
}
