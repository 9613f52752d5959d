// Reader and writer of a subscription's Filter (tev__FilterText). Topic and message
// content expressions name topics and elements by QName with the prefixes
// of the sender, declared on the expression's element or anywhere around
// it; the literal text would lose them. The filter is read as a DOM tree
// while the parser still knows the declarations around it, and written as
// lines that stand on their own (see bindings/events.h).
#include "dom_read.h"
#include "onvif_names.h"

#include <stdsoap2.h>

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char WSNT_NS[] = "http://docs.oasis-open.org/wsn/b-2";
constexpr char TOPICS_NS[] = "http://www.onvif.org/ver10/topics";

// Prefixes ONVIF clients use in expressions without declaring them (zeep,
// for one, has no way to declare a prefix used only in text).
const char *well_known(const std::string &prefix)
{
    if (prefix == "tns1")
        return "http://www.onvif.org/ver10/topics";
    if (prefix == "tt")
        return TT_NAMESPACE;
    return nullptr;
}

// Namespace of a prefix in scope at elt: its DOM ancestors' declarations,
// then those the parser holds for the elements around the filter, then the
// well-known ONVIF prefixes.
const char *resolve(struct soap *soap, const soap_dom_element *elt, const std::string &prefix)
{
    const std::string decl = prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
    for (; elt; elt = elt->prnt)
        for (const soap_dom_attribute *att = elt->atts; att; att = att->next)
            if (att->name && decl == att->name)
                return att->text ? att->text : "";
    for (const struct soap_nlist *np = soap->nlist; np; np = np->next) {
        if (prefix != np->id)
            continue;
        if (np->ns)
            return np->ns;
        if (np->index >= 0 && soap->local_namespaces) {
            const struct Namespace &row = soap->local_namespaces[np->index];
            return row.out ? row.out : row.ns;
        }
        return nullptr;
    }
    return well_known(prefix);
}

bool name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c & 0x80);
}

bool name_char(char c)
{
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string flat(const char *text)
{
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return s;
}

const char *attribute(const soap_dom_element *elt, const char *name)
{
    for (const soap_dom_attribute *att = elt->atts; att; att = att->next)
        if (att->name && !strcmp(att->name, name))
            return att->text;
    return "";
}

const char *local(const char *name)
{
    const char *colon = name ? strrchr(name, ':') : nullptr;
    return colon ? colon + 1 : name ? name : "";
}

// A topic expression with each "prefix:name" written "{namespace}name"
// ("{?prefix}name" when the prefix is not declared).
std::string topic_expression(struct soap *soap, const soap_dom_element *elt)
{
    std::string in = flat(elt->text), out;
    for (size_t i = 0; i < in.size();) {
        if (in[i] == ' ') {
            i++;
            continue;
        }
        if (!name_start(in[i])) {
            out += in[i++];
            continue;
        }
        size_t j = i;
        while (j < in.size() && name_char(in[j]))
            j++;
        if (j < in.size() && in[j] == ':' && j + 1 < in.size() && name_start(in[j + 1])) {
            std::string prefix = in.substr(i, j - i);
            const char *ns = resolve(soap, elt, prefix);
            out += ns ? "{" + std::string(ns) + "}" : "{?" + prefix + "}";
            i = j + 1;
            continue;
        }
        out += in.substr(i, j - i);
        i = j;
    }
    return out;
}

// A message content expression and the namespaces of the prefixes it uses.
std::string content_expression(struct soap *soap, const soap_dom_element *elt)
{
    std::string in = flat(elt->text), out = in, bindings;
    char quote = 0;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (!name_start(c) || (i > 0 && name_char(in[i - 1])))
            continue;
        size_t j = i;
        while (j < in.size() && name_char(in[j]))
            j++;
        if (j < in.size() && in[j] == ':' && j + 1 < in.size() && (name_start(in[j + 1]) || in[j + 1] == '*')) {
            std::string prefix = in.substr(i, j - i);
            const char *ns = resolve(soap, elt, prefix);
            if (ns && bindings.find("\t" + prefix + "\t") == std::string::npos)
                bindings += "\t" + prefix + "\t" + ns;
        }
        i = j;
    }
    return out + bindings;
}

// One child of a filter written back from its text line: the expression
// with a prefix declared on the element for each namespace it names.
int out_expression(struct soap *soap, const char *element, const std::string &dialect, const std::string &text,
                   const std::vector<std::pair<std::string, std::string>> &declared)
{
    if (soap_element(soap, element, 0, NULL) || soap_attribute(soap, "Dialect", dialect.c_str()))
        return soap->error;
    for (const auto &d : declared)
        if (soap_attribute(soap, ("xmlns:" + d.first).c_str(), d.second.c_str()))
            return soap->error;
    if (soap_element_start_end_out(soap, NULL) || soap_string_out(soap, text.c_str(), 0) ||
        soap_element_end_out(soap, element))
        return soap->error;
    return SOAP_OK;
}

// A topic expression's "{namespace}name" back to "prefix:name": tns1 for
// the ONVIF topics, ns0, ns1, ... for the others; "{?prefix}" (a prefix the
// sender never declared) as it came.
std::string prefixed_topic(const std::string &in, std::vector<std::pair<std::string, std::string>> *declared)
{
    std::string out;
    for (size_t i = 0; i < in.size();) {
        size_t close = in[i] == '{' ? in.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += in[i++];
            continue;
        }
        std::string ns = in.substr(i + 1, close - i - 1), prefix;
        if (!ns.empty() && ns[0] == '?')
            prefix = ns.substr(1);
        else if (ns == TOPICS_NS)
            prefix = "tns1";
        for (const auto &d : *declared)
            if (prefix.empty() && d.second == ns)
                prefix = d.first;
        if (prefix.empty())
            prefix = "ns" + std::to_string(declared->size());
        if ((ns.empty() || ns[0] != '?') &&
            std::find(declared->begin(), declared->end(), std::make_pair(prefix, ns)) == declared->end())
            declared->emplace_back(prefix, ns);
        out += prefix + ":";
        i = close + 1;
    }
    return out;
}

} // namespace

// Writes a filter kept as text (a stored one, e.g. an event broker's
// PublishFilter) back as XML: its topic and message content expressions.
int soap_out_tev__FilterText(struct soap *soap, const char *tag, int id, char *const *text, const char *type)
{
    if (!*text)
        return SOAP_OK;
    if (soap_element_begin_out(soap, tag, id, type))
        return soap->error;
    gchar **lines = g_strsplit(*text, "\n", -1);
    int r = SOAP_OK;
    for (gchar **line = lines; r == SOAP_OK && *line; line++) {
        gchar **f = g_strsplit(*line, "\t", -1);
        guint n = g_strv_length(f);
        std::vector<std::pair<std::string, std::string>> declared;
        if (n >= 3 && !strcmp(f[0], "topic")) {
            std::string expression = prefixed_topic(f[2], &declared);
            r = out_expression(soap, "wsnt:TopicExpression", f[1], expression, declared);
        } else if (n >= 3 && !strcmp(f[0], "content")) {
            for (guint i = 3; i + 1 < n; i += 2)
                declared.emplace_back(f[i], f[i + 1]);
            r = out_expression(soap, "wsnt:MessageContent", f[1], f[2], declared);
        }
        g_strfreev(f);
    }
    g_strfreev(lines);
    return r ? r : soap_element_end_out(soap, tag);
}

char **soap_in_tev__FilterText(struct soap *soap, const char *tag, char **text, const char *type)
{
    (void)type;
    struct soap_dom_element *dom = dom_read_element(soap, tag, &text);
    if (!dom)
        return NULL;
    std::string out;
    for (const soap_dom_element *c = dom->elts; c; c = c->next) {
        if (!c->name)
            continue;
        bool wsnt = c->nstr && !strcmp(c->nstr, WSNT_NS);
        const char *name = local(c->name);
        std::string dialect = flat(attribute(c, "Dialect"));
        if (wsnt && !strcmp(name, "TopicExpression"))
            out += "topic\t" + dialect + "\t" + topic_expression(soap, c) + "\n";
        else if (wsnt && !strcmp(name, "MessageContent"))
            out += "content\t" + dialect + "\t" + content_expression(soap, c) + "\n";
        else if (wsnt && !strcmp(name, "ProducerProperties"))
            out += "producer\t" + dialect + "\n";
        else
            out += "unknown\t" + flat(c->nstr) + "\t" + name + "\n";
    }
    *text = soap_strdup(soap, out.c_str());
    if (!*text) {
        soap->error = SOAP_EOM;
        return NULL;
    }
    return text;
}

void soap_default_tev__FilterText(struct soap *soap, char **text)
{
    (void)soap;
    *text = NULL;
}

void soap_serialize_tev__FilterText(struct soap *soap, char *const *text)
{
    (void)soap;
    (void)text;
}
