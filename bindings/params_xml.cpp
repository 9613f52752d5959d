// Serializer of a rule's parameters (tt__ItemListXML): the content of a
// Parameters element carried as literal XML text.
//
// On input the element is read as a DOM tree and its content written back
// as text that stands on its own: a client writes the parameters with
// prefixes of its own choosing (ns0:, ns1:, a default namespace) declared on
// the Parameters element or further up, where the literal text would lose
// them. The text written here uses the prefix tt for the ONVIF schema (the
// element around the parameters always declares tt: the rule document's
// root and the response envelope), the prefix of the active namespace table
// for the other namespaces it knows, generated prefixes for the rest, and
// declares every namespace other than tt on each top-level element that
// uses it. QName values of xsi:type are rewritten to the output prefixes.
#include "dom_read.h"
#include "onvif_names.h"
#include "xml_escape.h"

#include <stdsoap2.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr char XML_NS[] = "http://www.w3.org/XML/1998/namespace";
constexpr char XMLNS_NS[] = "http://www.w3.org/2000/xmlns/";
constexpr char XSI_NS[] = "http://www.w3.org/2001/XMLSchema-instance";

bool empty(const char *s)
{
    return !s || !*s;
}

const char *local_name(const char *qname)
{
    const char *colon = strchr(qname, ':');
    return colon ? colon + 1 : qname;
}

// The prefix of a QName, "" when it has none.
std::string prefix_of(const char *qname)
{
    const char *colon = strchr(qname, ':');
    return colon ? std::string(qname, colon - qname) : std::string();
}

bool is_xmlns(const soap_dom_attribute *att)
{
    return att->name && (!strcmp(att->name, "xmlns") || !strncmp(att->name, "xmlns:", 6));
}

// The namespace declarations in scope while the DOM tree is walked: those
// of the elements entered (innermost last per prefix), then those the parser
// still holds for the elements around the Parameters element. Lookups are
// constant time, so the walk stays linear in the number of declarations.
struct prefix_scope {
    struct soap *soap;
    std::unordered_map<std::string, std::vector<const char *>> declared;
    std::unordered_map<std::string, const char *> outer;
    bool outer_read = false;

    static std::string declared_prefix(const soap_dom_attribute *att)
    {
        return att->name[5] == ':' ? std::string(att->name + 6) : std::string();
    }

    void enter(const soap_dom_element *elt)
    {
        for (const soap_dom_attribute *att = elt->atts; att; att = att->next)
            if (is_xmlns(att))
                declared[declared_prefix(att)].push_back(att->text ? att->text : "");
    }

    void leave(const soap_dom_element *elt)
    {
        for (const soap_dom_attribute *att = elt->atts; att; att = att->next)
            if (is_xmlns(att)) {
                auto it = declared.find(declared_prefix(att));
                if (it != declared.end() && !it->second.empty())
                    it->second.pop_back();
            }
    }

    void read_outer()
    {
        outer_read = true;
        for (const struct soap_nlist *np = soap->nlist; np; np = np->next) {
            if (outer.count(np->id))
                continue; // an inner declaration of the prefix came first
            const char *ns = nullptr;
            if (np->ns)
                ns = np->ns;
            else if (np->index >= 0 && soap->local_namespaces) {
                const struct Namespace &row = soap->local_namespaces[np->index];
                ns = row.out ? row.out : row.ns;
            }
            outer.emplace(np->id, ns);
        }
    }

    // Namespace URI of `prefix` in scope, or null when it is unbound.
    const char *resolve(const std::string &prefix)
    {
        auto it = declared.find(prefix);
        if (it != declared.end() && !it->second.empty())
            return it->second.back();
        if (prefix == "xml")
            return XML_NS;
        if (!outer_read)
            read_outer();
        auto o = outer.find(prefix);
        return o == outer.end() ? nullptr : o->second;
    }
};

// Output prefixes, one per namespace for the whole Parameters content.
struct prefix_table {
    struct soap *soap;
    std::unordered_map<std::string, std::string> by_ns;
    std::unordered_set<std::string> given; // the prefixes in by_ns
    int generated = 0;

    bool taken(const std::string &prefix) const
    {
        if (prefix == "tt" || prefix == "xml" || prefix.compare(0, 3, "xml") == 0)
            return true;
        return given.count(prefix) != 0;
    }

    // The table's prefix for `ns`, when the table has one and it is free.
    std::string from_table(const std::string &ns) const
    {
        for (const struct Namespace *row = soap->local_namespaces; row && row->id; row++) {
            bool match = (row->ns && ns == row->ns) || (row->out && ns == row->out) ||
                         (row->in && soap_tag_cmp(ns.c_str(), row->in) == 0);
            if (match && *row->id && !taken(row->id))
                return row->id;
        }
        return std::string();
    }

    const std::string &of(const std::string &ns)
    {
        auto it = by_ns.find(ns);
        if (it != by_ns.end())
            return it->second;
        std::string prefix;
        if (ns == TT_NAMESPACE)
            prefix = "tt";
        else if (ns == XML_NS)
            prefix = "xml";
        else
            prefix = from_table(ns);
        while (prefix.empty()) {
            std::string candidate = "ns" + std::to_string(++generated);
            if (!taken(candidate) && !table_prefix(candidate))
                prefix = candidate;
        }
        given.insert(prefix);
        return by_ns.emplace(ns, prefix).first->second;
    }

    // A generated prefix must not be one the table gives to another namespace.
    bool table_prefix(const std::string &prefix) const
    {
        for (const struct Namespace *row = soap->local_namespaces; row && row->id; row++)
            if (prefix == row->id)
                return true;
        return false;
    }
};

// The DOM parser keeps mixed content as nameless nodes holding the text.
bool is_element(const soap_dom_element *elt)
{
    return elt->name != nullptr;
}

// Namespace of an element: "" for none.
std::string element_ns(const soap_dom_element *elt)
{
    return elt->nstr ? elt->nstr : "";
}

// Namespace of an attribute: unprefixed attributes have none.
std::string attribute_ns(prefix_scope &scope, const soap_dom_attribute *att)
{
    if (!strchr(att->name, ':'))
        return std::string();
    if (!empty(att->nstr))
        return att->nstr;
    const char *ns = scope.resolve(prefix_of(att->name));
    return ns ? ns : "";
}

bool is_xsi_type(prefix_scope &scope, const soap_dom_attribute *att)
{
    return !strcmp(local_name(att->name), "type") && attribute_ns(scope, att) == XSI_NS;
}

// The namespace of an xsi:type QName value, "" when its prefix is unbound.
std::string qname_value_ns(prefix_scope &scope, const char *value, bool *bound)
{
    const char *ns = scope.resolve(prefix_of(value));
    *bound = ns != nullptr;
    return ns ? ns : "";
}

struct params_writer {
    prefix_scope scope;
    prefix_table prefixes;
    std::string out;

    void escaped(const char *text, bool attribute)
    {
        xml_escape_append(&out, text, attribute ? xml_escape_mode::ATTRIBUTE : xml_escape_mode::TEXT);
    }

    void qualified(const std::string &ns, const char *name)
    {
        if (!ns.empty()) {
            out += prefixes.of(ns);
            out += ':';
        }
        out += local_name(name);
    }

    // Collects the namespaces the subtree uses, in first use order.
    void used(const soap_dom_element *elt, std::vector<std::string> *list, std::unordered_set<std::string> *seen,
              bool *no_ns_element)
    {
        auto add = [list, seen](const std::string &ns) {
            if (seen->insert(ns).second)
                list->push_back(ns);
        };
        if (!is_element(elt))
            return;
        scope.enter(elt);
        std::string ns = element_ns(elt);
        if (ns.empty())
            *no_ns_element = true;
        else
            add(ns);
        for (const soap_dom_attribute *att = elt->atts; att; att = att->next) {
            if (!att->name || is_xmlns(att))
                continue;
            std::string ans = attribute_ns(scope, att);
            if (!ans.empty())
                add(ans);
            if (att->text && is_xsi_type(scope, att)) {
                bool bound = false;
                std::string vns = qname_value_ns(scope, att->text, &bound);
                if (bound && !vns.empty())
                    add(vns);
            }
        }
        for (const soap_dom_element *child = elt->elts; child; child = child->next)
            used(child, list, seen, no_ns_element);
        scope.leave(elt);
    }

    void element(const soap_dom_element *elt, bool top)
    {
        const std::string ns = element_ns(elt);
        scope.enter(elt);
        out += '<';
        qualified(ns, elt->name);
        if (top) {
            std::vector<std::string> list;
            std::unordered_set<std::string> seen;
            bool no_ns_element = false;
            used(elt, &list, &seen, &no_ns_element);
            for (const auto &uri : list) {
                const std::string &prefix = prefixes.of(uri);
                if (prefix == "tt" || prefix == "xml")
                    continue;
                out += " xmlns:" + prefix + "=\"";
                escaped(uri.c_str(), true);
                out += '"';
            }
            // Unqualified elements stay unqualified wherever the text goes.
            if (no_ns_element)
                out += " xmlns=\"\"";
        }
        for (const soap_dom_attribute *att = elt->atts; att; att = att->next) {
            if (!att->name || is_xmlns(att))
                continue;
            std::string ans = attribute_ns(scope, att);
            if (ans == XMLNS_NS)
                continue;
            out += ' ';
            qualified(ans, att->name);
            out += "=\"";
            const char *value = att->text ? att->text : "";
            bool bound = false;
            std::string vns;
            if (is_xsi_type(scope, att))
                vns = qname_value_ns(scope, value, &bound);
            if (bound && !vns.empty()) {
                out += prefixes.of(vns);
                out += ':';
                escaped(local_name(value), true);
            } else {
                escaped(value, true);
            }
            out += '"';
        }
        if (!elt->elts && empty(elt->text)) {
            out += "/>";
            scope.leave(elt);
            return;
        }
        out += '>';
        if (!empty(elt->text))
            escaped(elt->text, false);
        for (const soap_dom_element *child = elt->elts; child; child = child->next) {
            if (is_element(child))
                element(child, false);
            else if (!empty(child->text))
                escaped(child->text, false);
        }
        out += "</";
        qualified(ns, elt->name);
        out += '>';
        scope.leave(elt);
    }
};

} // namespace

int soap_out_tt__ItemListXML(struct soap *soap, const char *tag, int id, char *const *text, const char *type)
{
    (void)id;
    (void)type;
    // An empty list is written as a start and an end tag, never as <tag/>:
    // whoever reads the text between the tags must find both.
    if (!text || !*text || !**text) {
        static constexpr char NOTHING[] = "";
        char *const empty_text = const_cast<char *>(NOTHING);
        return soap_outliteral(soap, tag, &empty_text, NULL);
    }
    return soap_outliteral(soap, tag, text, NULL);
}

char **soap_in_tt__ItemListXML(struct soap *soap, const char *tag, char **text, const char *type)
{
    (void)type;
    struct soap_dom_element *dom = dom_read_element(soap, tag, &text);
    if (!dom)
        return NULL;

    params_writer writer{prefix_scope{soap, {}, {}, false}, prefix_table{soap, {}, {}, 0}, std::string()};
    // The declarations on the Parameters element itself are in scope too.
    writer.scope.enter(dom);
    for (const soap_dom_element *child = dom->elts; child; child = child->next)
        if (is_element(child))
            writer.element(child, true);
    *text = soap_strdup(soap, writer.out.c_str());
    if (!*text) {
        soap->error = SOAP_EOM;
        return NULL;
    }
    return text;
}

void soap_default_tt__ItemListXML(struct soap *soap, char **text)
{
    (void)soap;
    *text = NULL;
}

void soap_serialize_tt__ItemListXML(struct soap *soap, char *const *text)
{
    (void)soap;
    (void)text;
}
