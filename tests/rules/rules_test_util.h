// Helpers of the rule operation tests: requests in request memory, the
// checks every rule operation must pass (lock, faults, rule documents).
#ifndef TESTS_RULES_RULES_TEST_UTIL_H
#define TESTS_RULES_RULES_TEST_UTIL_H

#include "fakes.h"

#include "rule_document.h"
#include "rule_request.h"
#include "tan_service.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

namespace rules_test {

constexpr const char *TT_NS = "http://www.onvif.org/ver10/schema";
constexpr const char *LINE = "tt:LineDetector";
constexpr const char *FIELD = "tt:FieldDetector";
constexpr const char *SEGMENTS = "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0.1\" y=\"0.2\"/>"
                                 "<tt:Point x=\"0.3\" y=\"0.4\"/></tt:Polyline></tt:ElementItem>";
constexpr const char *FIELD3 =
    "<tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"1\" y=\"0\"/>"
    "<tt:Point x=\"0\" y=\"1\"/></tt:Polygon></tt:ElementItem>";

// A rule of a request; null texts stay null.
struct rule_spec {
    const char *name;
    const char *type;
    const char *parameters;
};

// A rule record; the texts are the caller's.
inline tt__Config make_rule(const char *name, const char *type, const char *parameters)
{
    tt__Config rule;
    rule.Name = const_cast<char *>(name);
    rule.Type = const_cast<char *>(type);
    rule.Parameters = const_cast<char *>(parameters);
    return rule;
}

inline char *dup(struct soap *soap, const char *text)
{
    return text ? xsoap_strdup(soap, text) : nullptr;
}

template <class Req>
Req *rules_request(struct soap *soap, const char *token, const std::vector<rule_spec> &rules)
{
    auto *req = static_cast<Req *>(xsoap_malloc0(soap, sizeof(Req)));
    req->ConfigurationToken = dup(soap, token);
    req->__sizeRule = int(rules.size());
    if (!rules.empty()) {
        req->Rule = static_cast<tt__Config *>(xsoap_malloc0(soap, sizeof(tt__Config) * rules.size()));
        for (size_t i = 0; i < rules.size(); i++) {
            req->Rule[i].Name = dup(soap, rules[i].name);
            req->Rule[i].Type = dup(soap, rules[i].type);
            req->Rule[i].Parameters = dup(soap, rules[i].parameters);
        }
    }
    return req;
}

inline _tan__DeleteRules *delete_request(struct soap *soap, const char *token,
                                         const std::vector<const char *> &names)
{
    auto *req = static_cast<_tan__DeleteRules *>(xsoap_malloc0(soap, sizeof(_tan__DeleteRules)));
    req->ConfigurationToken = dup(soap, token);
    req->__sizeRuleName = int(names.size());
    if (!names.empty()) {
        req->RuleName = static_cast<char **>(xsoap_malloc0(soap, sizeof(char *) * names.size()));
        for (size_t i = 0; i < names.size(); i++)
            req->RuleName[i] = dup(soap, names[i]);
    }
    return req;
}

// Codes of the analytics faults raised, in order.
inline std::vector<long long> analytics_faults()
{
    std::vector<long long> codes;
    for (const auto &c : fakes::calls_named("soap_fault_analytics_service"))
        codes.push_back(c.num(1));
    return codes;
}

// Every call after the access check was made with cache_mutex held, and the
// lock is free again now.
inline void expect_locked_throughout()
{
    auto log = fakes::calls();
    bool after_prologue = false;
    for (const auto &c : log) {
        if (c.name == "wssecurity_uh_allowed_access") {
            after_prologue = true;
            continue;
        }
        if (after_prologue) {
            EXPECT_TRUE(c.lock_held) << c;
        }
    }
    EXPECT_FALSE(fakes::cache_mutex_held()) << "cache_mutex still held after the operation";
}

// Index of the first call named `name` in `log` at or after `from`, or -1.
inline int index_of(const std::vector<fakes::Call> &log, const std::string &name, int from = 0)
{
    for (size_t i = size_t(from); i < log.size(); i++)
        if (log[i].name == name)
            return int(i);
    return -1;
}

// A rule document as providers receive it: the exact root start tag, one
// tt:Rule element with the rule's Name and Type, the root end tag, and
// namespace-well-formed XML. A null name or type is not compared.
inline void expect_rule_document(const std::string &doc, const char *root, const char *name = nullptr,
                                 const char *type = nullptr)
{
    const std::string start = std::string("<") + root + " xmlns:tt=\"" + TT_NS + "\">";
    const std::string end = std::string("</") + root + ">";
    ASSERT_GE(doc.size(), start.size() + end.size()) << doc;
    EXPECT_EQ(start, doc.substr(0, start.size())) << doc;
    EXPECT_EQ(end, doc.substr(doc.size() - end.size())) << doc;
    EXPECT_EQ(0u, doc.compare(start.size(), 9, "<tt:Rule ")) << doc;

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr xml = xmlCtxtReadMemory(ctxt, doc.data(), int(doc.size()), "doc.xml", NULL,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(nullptr, xml) << doc;
    EXPECT_TRUE(ctxt->wellFormed && ctxt->nsWellFormed) << doc;
    xmlNodePtr top = xmlDocGetRootElement(xml);
    EXPECT_STREQ(root, reinterpret_cast<const char *>(top->name));
    int rules = 0;
    for (xmlNodePtr n = top->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        rules++;
        EXPECT_STREQ("Rule", reinterpret_cast<const char *>(n->name));
        ASSERT_NE(nullptr, n->ns);
        EXPECT_STREQ(TT_NS, reinterpret_cast<const char *>(n->ns->href));
        xmlChar *n_name = xmlGetProp(n, BAD_CAST "Name");
        xmlChar *n_type = xmlGetProp(n, BAD_CAST "Type");
        EXPECT_NE(nullptr, n_name);
        EXPECT_NE(nullptr, n_type);
        if (name) {
            EXPECT_STREQ(name, reinterpret_cast<const char *>(n_name));
        }
        if (type) {
            EXPECT_STREQ(type, reinterpret_cast<const char *>(n_type));
        }
        xmlFree(n_name);
        xmlFree(n_type);
    }
    EXPECT_EQ(1, rules) << doc;
    xmlFreeDoc(xml);
    xmlFreeParserCtxt(ctxt);
}

// The parameters text a provider finds in a document.
inline std::string document_parameters(const std::string &doc)
{
    size_t from = doc.find("<tt:Parameters>");
    size_t to = doc.find("</tt:Parameters>");
    if (from == std::string::npos || to == std::string::npos)
        return "<none>";
    from += strlen("<tt:Parameters>");
    return doc.substr(from, to - from);
}

// The cached record of a key, or null.
inline const ruleconfig *cached(const char *key)
{
    return rule_hash ? static_cast<const ruleconfig *>(g_hash_table_lookup(rule_hash, key)) : nullptr;
}

// Puts a failing serializer in place for rules whose name is in `names`.
struct failing_serializer {
    static std::vector<std::string> &names()
    {
        static std::vector<std::string> n;
        return n;
    }
    static int put(struct soap *soap, const struct tt__Config *rule, const char *tag, const char *type)
    {
        for (const auto &n : names())
            if (rule->Name && n == rule->Name)
                return SOAP_EOM;
        return soap_put_tt__Config(soap, rule, tag, type);
    }
    explicit failing_serializer(std::vector<std::string> failing)
    {
        names() = std::move(failing);
        rule_document_put = put;
    }
    ~failing_serializer()
    {
        rule_document_put = soap_put_tt__Config;
        names().clear();
    }
};

} // namespace rules_test

#endif
