// Rules read from an XML file.
#include "cli.h"
#include "onvif_names.h"
#include "xml_escape.h"
#include "xml_ptr.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace {


// libxml2 keeps the prefix apart from the name, so Rule and tt:Rule both match "Rule", whatever
// their namespace.
bool named(const xmlNode *n, const char *local)
{
    return n->type == XML_ELEMENT_NODE && !strcmp(reinterpret_cast<const char *>(n->name), local);
}

// A missing attribute and an empty one both give an empty string. xmlGetProp returns an allocated
// copy, which is freed here once out holds the text.
std::string attribute(xmlNode *n, const char *name)
{
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    std::string out = v ? reinterpret_cast<char *>(v) : "";
    xmlFree(v);
    return out;
}

// The Type QName with tt as the prefix of the ONVIF schema namespace.
bool rule_type(xmlNode *rule, const std::string &text, std::string *type, std::string *error)
{
    size_t colon = text.find(':');
    std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
    xmlNs *ns = xmlSearchNs(rule->doc, rule,
                            prefix.empty() ? nullptr : reinterpret_cast<const xmlChar *>(prefix.c_str()));
    if (!ns) {
        if (prefix == "tt") {
            *type = text;
            return true;
        }
        *error = "rule type " + text + ": prefix not declared";
        return false;
    }
    if (strcmp(reinterpret_cast<const char *>(ns->href), TT_NAMESPACE) != 0) {
        *error = "rule type " + text + ": only types of the ONVIF schema namespace are known";
        return false;
    }
    *type = "tt:" + local;
    return true;
}

// The children of Parameters, each written with the namespaces it uses.
std::string parameters_text(xmlNode *parameters)
{
    std::string out;
    xml_doc_ptr scratch(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    for (xmlNode *c = parameters->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        xmlNode *copy = xmlDocCopyNode(c, scratch.get(), 1);
        if (!copy)
            continue;
        xmlDocSetRootElement(scratch.get(), copy);
        xmlReconciliateNs(scratch.get(), copy);
        xmlBuffer *buf = xmlBufferCreate();
        xmlNodeDump(buf, scratch.get(), copy, 0, 0);
        out += reinterpret_cast<const char *>(xmlBufferContent(buf));
        xmlBufferFree(buf);
        xmlUnlinkNode(copy);
        xmlFreeNode(copy);
    }
    return out;
}

// Adds the rule only when it is complete; on failure rules is untouched and error is set.
bool read_rule(xmlNode *rule, std::vector<cli_rule> *rules, std::string *error)
{
    cli_rule r;
    r.name = attribute(rule, "Name");
    std::string type = attribute(rule, "Type");
    if (r.name.empty() || type.empty()) {
        *error = "a Rule element needs the Name and Type attributes";
        return false;
    }
    if (!rule_type(rule, type, &r.type, error))
        return false;
    // Without a Parameters child the text stays empty; with several, the last one counts.
    for (xmlNode *c = rule->children; c; c = c->next)
        if (named(c, "Parameters"))
            r.parameters = parameters_text(c);
    rules->push_back(r);
    return true;
}

} // namespace

bool cli_read_rule_file(const char *path, std::vector<cli_rule> *rules, std::string *error)
{
    xml_doc_ptr doc(xmlReadFile(path, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        *error = std::string(path) + ": not a readable XML file";
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root && named(root, "Rule"))
        return read_rule(root, rules, error);
    for (xmlNode *c = root ? root->children : nullptr; c; c = c->next)
        if (named(c, "Rule") && !read_rule(c, rules, error))
            return false;
    if (rules->empty()) {
        *error = std::string(path) + ": no Rule element";
        return false;
    }
    return true;
}

std::string cli_xml_escape(const std::string &text)
{
    std::string out;
    xml_escape_append(&out, text, xml_escape_mode::ANY_QUOTE);
    return out;
}
