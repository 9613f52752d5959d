// The event service's topics and filters (event_filter.h): topic
// expressions and message content filters read and matched against events,
// and the topics rule descriptions name.
#include "event_filter.h"
#include "event_times.h"
#include "onvif_names.h"
#include "xml_ptr.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>

namespace {

// Turns a subscription's filter text into topic paths and compiled XPath expressions, then tests
// events against them. parse_filter checks everything up front, including a trial evaluation of
// each content expression, so that a bad filter is refused when it is read and not when an event
// arrives. Afterwards topic_matches compares namespaces and steps, while content_matches evaluates
// the expressions on the document message_doc builds from an event. The second half walks rule
// descriptions to collect the topics they name, against which topics_described checks a filter.
// Nothing is kept between calls; compiled expressions live in the event_filter.
constexpr size_t MAX_EXPRESSION = 4096;

// Bytes with the high bit set are accepted undecoded, which lets UTF-8 letters through. A colon is
// refused, so a step that still carries a prefix, such as "tns1:A", fails here.
bool ncname(const std::string &s)
{
    if (s.empty() || !(g_ascii_isalpha(s[0]) || s[0] == '_' || (s[0] & 0x80)))
        return false;
    for (char c : s)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.' || (c & 0x80)))
            return false;
    return true;
}

// The result holds at least one element, since an empty text gives one empty string; callers rely
// on this when they read element 0. Empty parts are kept: "A//B" gives "A", "" and "B".
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

// Splits at sep outside of "{namespace}" parts.
std::vector<std::string> split_outside_braces(const std::string &s, char sep)
{
    std::vector<std::string> out(1);
    bool in_braces = false;
    for (char c : s) {
        if (c == '{')
            in_braces = true;
        else if (c == '}')
            in_braces = false;
        if (c == sep && !in_braces)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// "{ns}name" or "name": false when it is neither (or the prefix was not declared).
bool qualified_step(const std::string &step, std::string *ns, std::string *name)
{
    ns->clear();
    std::string rest = step;
    if (!rest.empty() && rest[0] == '{') {
        size_t close = rest.find('}');
        if (close == std::string::npos)
            return false;
        *ns = rest.substr(1, close - 1);
        // A namespace starting with '?' marks a prefix that was not declared. Refusing it here
        // also means that no accepted expression can equal the "?prefix" namespaces parse_topic
        // makes.
        if (!ns->empty() && (*ns)[0] == '?')
            return false;
        rest = rest.substr(close + 1);
    }
    *name = rest;
    return ncname(rest);
}

// Reads one "|" alternative into *out, which must be freshly constructed: descendants is only ever
// set, and steps are appended.
bool parse_alternative(const std::string &alt, bool simple, topic_path *out)
{
    std::string path = alt;
    // The suffix is cut before splitting, as its slashes would otherwise yield empty steps.
    // "{ns}A/B//." leaves "{ns}A/B" with descendants set; a bare "//." is too short to qualify and
    // fails later as an empty step.
    if (path.size() > 3 &&
        (path.compare(path.size() - 3, 3, "//.") == 0 || path.compare(path.size() - 3, 3, "//*") == 0)) {
        out->descendants = true;
        path.resize(path.size() - 3);
    }
    std::vector<std::string> steps = split_outside_braces(path, '/');
    // The Simple dialect allows a root topic only, so one step and no descendants.
    if (simple && (steps.size() != 1 || out->descendants))
        return false;
    for (size_t i = 0; i < steps.size(); i++) {
        std::string ns, name;
        if (!qualified_step(steps[i], &ns, &name))
            return false;
        if (i == 0)
            out->topic.ns = ns;
        else if (!ns.empty() && ns != out->topic.ns)
            return false; /* child topics live in the root's namespace */
        out->topic.steps.push_back(name);
    }
    return !out->topic.ns.empty(); /* a topic lives in a namespace: "xyz" names none */
}

// Replaces libxml2's default error handler, which would print each bad expression to stderr.
void silent(void *, xmlErrorPtr) {}

const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

} // namespace

// Owns the compiled expression, so it is shared through shared_ptr and not copied: a copy would
// free expr twice. The pairs in ns are prefix and namespace.
struct content_filter {
    xmlXPathCompExprPtr expr = nullptr;
    std::vector<std::pair<std::string, std::string>> ns;
    ~content_filter()
    {
        if (expr)
            xmlXPathFreeCompExpr(expr);
    }
};

// Defined here so that users of event_filter.h need no libxml2 headers.
struct message_document {
    xml_doc_ptr doc;
};

namespace {

// -1: the expression cannot be evaluated; else its boolean value.
int evaluate(const content_filter &f, xmlDoc *doc)
{
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (!ctx)
        return -1;
    ctx->error = silent;
    // A compiled expression keeps its prefixes as text, so they must be registered anew in every
    // context that evaluates it.
    for (const auto &b : f.ns)
        xmlXPathRegisterNs(ctx, X(b.first.c_str()), X(b.second.c_str()));
    xmlXPathObjectPtr r = xmlXPathCompiledEval(f.expr, ctx);
    // The cast follows XPath's rules: a node set is true when it is not empty, a string when it
    // has characters. The result is thus 1 or 0, apart from the -1 of a failed evaluation.
    int value = r ? xmlXPathCastToBoolean(r) : -1;
    if (r)
        xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    return value;
}

} // namespace

parsed_topic parse_topic(const std::string &text)
{
    parsed_topic t;
    std::string path = text;
    size_t colon = path.find(':');
    size_t slash = path.find('/');
    // A colon counts as the end of a prefix only before the first slash. "tns1:A/B" gives the
    // ONVIF namespace with steps A and B; "A/b:c" has no prefix and an empty namespace.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        std::string prefix = path.substr(0, colon);
        t.ns = prefix == "tns1" ? TEV_TOPICS_NAMESPACE : "?" + prefix;
        path = path.substr(colon + 1);
    }
    t.steps = split(path, '/');
    return t;
}

bool literal_element_name(const char *xml, std::string *ns, std::string *name, std::string *prefix)
{
    // The tree belongs to doc and goes away on return, which is why the results are copied into
    // strings. XML_PARSE_NONET keeps the parser from fetching anything over the network. On
    // failure the outputs are left as they were.
    xml_doc_ptr doc(xmlReadMemory(xml, int(strlen(xml)), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root)
        return false;
    *ns = root->ns && root->ns->href ? (const char *)root->ns->href : "";
    *name = (const char *)root->name;
    // A prefix the text does not declare stays in the name ("wsnt:Filter").
    size_t colon = name->find(':');
    if (prefix)
        *prefix = colon == std::string::npos
                      ? (root->ns && root->ns->prefix ? (const char *)root->ns->prefix : "")
                      : name->substr(0, colon);
    if (colon != std::string::npos)
        name->erase(0, colon + 1);
    return true;
}

// Each line is one filter element with tab-separated fields: kind, dialect, expression, then for
// content prefix and namespace pairs. For "unknown" the second and third fields are the element's
// namespace and name. The first bad line ends the reading, and *out may then hold the lines before
// it, so use it only on NONE.
filter_fault parse_filter(const char *text, event_filter *out, std::string *why, std::string *unknown_ns,
                          std::string *unknown_name)
{
    *out = event_filter();
    for (const std::string &line : split(text ? text : "", '\n')) {
        if (line.empty())
            continue;
        std::vector<std::string> f = split(line, '\t');
        const std::string &kind = f[0];
        std::string dialect = f.size() > 1 ? f[1] : "";
        std::string expr = f.size() > 2 ? f[2] : "";
        if (kind == "unknown") {
            *why = "unknown filter element {" + dialect + "}" + expr;
            if (unknown_ns)
                *unknown_ns = dialect;
            if (unknown_name)
                *unknown_name = expr;
            return filter_fault::INVALID_FILTER;
        }
        if (kind == "producer") {
            *why = "producer properties filters are not supported";
            return filter_fault::INVALID_PRODUCER_PROPERTIES_EXPRESSION;
        }
        // Checked before any parsing, so the work per expression is bounded; 4096 bytes pass and
        // 4097 are refused.
        if (expr.size() > MAX_EXPRESSION) {
            *why = "expression longer than " + std::to_string(MAX_EXPRESSION) + " characters";
            return kind == "topic" ? filter_fault::INVALID_TOPIC_EXPRESSION
                                   : filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION;
        }
        if (kind == "topic") {
            bool simple = dialect == TEV_DIALECT_SIMPLE;
            if (dialect != TEV_DIALECT_CONCRETE_SET && dialect != TEV_DIALECT_CONCRETE && !simple) {
                *why = "topic expression dialect " + dialect + " is not supported";
                return filter_fault::TOPIC_EXPRESSION_DIALECT_UNKNOWN;
            }
            std::vector<topic_path> alternatives;
            // The braces matter here too: a '|' inside a namespace does not start a new
            // alternative.
            for (const std::string &alt : split_outside_braces(expr, '|')) {
                topic_path p;
                if (!parse_alternative(alt, simple, &p)) {
                    *why = "topic expression not understood (or a prefix not declared)";
                    return filter_fault::INVALID_TOPIC_EXPRESSION;
                }
                alternatives.push_back(p);
            }
            out->topics.push_back(alternatives);
        } else if (kind == "content") {
            if (dialect != TEV_DIALECT_ITEM_FILTER && dialect != TEV_DIALECT_XPATH) {
                *why = "message content dialect " + dialect + " is not supported";
                return filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION;
            }
            auto c = std::make_shared<content_filter>();
            // Pairs start at field 3. With five fields the loop takes f[3] and f[4] and stops; a
            // last field without a partner is dropped.
            for (size_t i = 3; i + 1 < f.size(); i += 2)
                c->ns.push_back({f[i], f[i + 1]});
            // This context serves only to compile with the silent handler. The compiled expression
            // does not depend on it and is evaluated later in contexts of its own.
            xmlXPathContextPtr ctx = xmlXPathNewContext(nullptr);
            if (ctx) {
                ctx->error = silent;
                c->expr = xmlXPathCtxtCompile(ctx, X(expr.c_str()));
                xmlXPathFreeContext(ctx);
            }
            // Compiling does not look up prefixes, so an undeclared one shows only on evaluation.
            // An empty event is enough for the trial: false is an acceptable answer, only -1
            // refuses the expression.
            event_record probe;
            auto doc = message_doc(probe);
            if (!c->expr || evaluate(*c, doc->doc.get()) < 0) {
                *why = "message content expression not understood (or a prefix not declared)";
                return filter_fault::INVALID_MESSAGE_CONTENT_EXPRESSION;
            }
            out->contents.push_back(c);
        }
    }
    return filter_fault::NONE;
}

// A filter without topic expressions matches any topic, as the outer loop then has nothing to
// fail.
bool topic_matches(const event_filter &filter, const parsed_topic &topic)
{
    for (const auto &alternatives : filter.topics) {
        bool any = false;
        for (const topic_path &p : alternatives) {
            // The length test also keeps the step comparison below within topic.steps.
            if (p.topic.ns != topic.ns || p.topic.steps.size() > topic.steps.size())
                continue;
            // Without descendants the lengths must agree: A/B does not match A/B/C. With
            // descendants it does, and A/B itself still matches.
            if (!p.descendants && p.topic.steps.size() != topic.steps.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < p.topic.steps.size() && same; i++)
                same = p.topic.steps[i] == topic.steps[i];
            any = any || same;
        }
        if (!any)
            return false;
    }
    return true;
}

// Builds the tree that content expressions see. Source, Key and Data are created even when empty,
// unlike in notification_xml, so an expression can rely on the three elements being there. Values
// go in unescaped because the tree holds plain text.
std::shared_ptr<message_document> message_doc(const event_record &e)
{
    auto m = std::make_shared<message_document>();
    m->doc.reset(xmlNewDoc(X("1.0")));
    xmlNodePtr root = xmlNewNode(nullptr, X("Message"));
    // xmlNewNs only declares the namespace on the root; xmlSetNs is what puts the root itself into
    // it.
    xmlNsPtr tt = xmlNewNs(root, X(TT_NAMESPACE), X("tt"));
    xmlSetNs(root, tt);
    xmlDocSetRootElement(m->doc.get(), root);
    xmlSetProp(root, X("UtcTime"), X(format_utc(e.utc_us).c_str()));
    if (!e.operation.empty())
        xmlSetProp(root, X("PropertyOperation"), X(e.operation.c_str()));
    const std::pair<const char *, const std::vector<event_item> *> lists[] = {
        {"Source", &e.source}, {"Key", &e.key}, {"Data", &e.data}};
    for (const auto &l : lists) {
        xmlNodePtr group = xmlNewChild(root, tt, X(l.first), nullptr);
        for (const event_item &i : *l.second) {
            xmlNodePtr item = xmlNewChild(group, tt, X("SimpleItem"), nullptr);
            xmlSetProp(item, X("Name"), X(i.name.c_str()));
            xmlSetProp(item, X("Value"), X(i.value.c_str()));
        }
    }
    return m;
}

// An evaluation that fails (-1) counts as no match, like false. The document is read only when the
// filter has content expressions, so it may be null only for a filter without them.
bool content_matches(const event_filter &filter, const message_document *doc)
{
    for (const auto &c : filter.contents)
        if (evaluate(*c, doc->doc.get()) != 1)
            return false;
    return true;
}

namespace {

// The dump holds only namespace declarations made within the node itself. Those inherited from its
// ancestors are missing, and topic_set_xml adds them back around the text.
std::string node_text(xmlNode *n)
{
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, n->doc, n, 0, 0);
    std::string s(reinterpret_cast<const char *>(xmlBufferContent(buf)));
    xmlBufferFree(buf);
    return s;
}

} // namespace

// Descriptions that do not parse and Messages without a usable topic are skipped silently. The doc
// and messages pointers given to fn are valid only during the call, as the document is freed
// before the next description is read.
void visit_described_messages(const std::vector<std::string> &descriptions,
                              const std::function<void(const described_messages &)> &fn)
{
    for (const std::string &d : descriptions) {
        xml_doc_ptr doc(xmlReadMemory(d.data(), int(d.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        for (xmlNode *m = root ? root->children : nullptr; m; m = m->next) {
            if (m->type != XML_ELEMENT_NODE || !m->ns || strcmp((const char *)m->ns->href, TT_NAMESPACE) ||
                strcmp((const char *)m->name, "Messages"))
                continue;
            std::string topic, body;
            for (xmlNode *c = m->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE)
                    continue;
                if (!strcmp((const char *)c->name, "ParentTopic")) {
                    xmlChar *t = xmlNodeGetContent(c);
                    // g_strstrip trims in place and returns the same buffer, so t is still the
                    // pointer to free once the text is copied.
                    topic = t ? g_strstrip(reinterpret_cast<char *>(t)) : "";
                    xmlFree(t);
                } else {
                    body += node_text(c);
                }
            }
            size_t colon = topic.find(':');
            if (topic.empty() || colon == std::string::npos)
                continue;
            std::string prefix = topic.substr(0, colon);
            // The prefix is resolved from the Messages element upwards, so the same prefix may
            // mean different namespaces in different descriptions.
            xmlNs *ns = xmlSearchNs(doc.get(), m, X(prefix.c_str()));
            if (!ns || !ncname(prefix))
                continue;
            std::vector<std::string> steps = split(topic.substr(colon + 1), '/');
            bool valid = true;
            // Refuses empty steps as well, as in "tns1:A//B". Callbacks can therefore rely on at
            // least one step and write steps as element names without escaping.
            for (const std::string &s : steps)
                valid = valid && ncname(s);
            if (!valid)
                continue;
            fn(described_messages{doc.get(), m, prefix, (const char *)ns->href, steps, body});
        }
    }
}

std::vector<parsed_topic> described_topics(const std::vector<std::string> &descriptions)
{
    std::vector<parsed_topic> out;
    visit_described_messages(descriptions, [&](const described_messages &d) {
        out.push_back(parsed_topic{d.ns, d.steps});
    });
    return out;
}

// The descendants flag plays no part: "A" and "A//." both pass when A/B is described, because a
// leading run of equal steps is enough.
bool topics_described(const event_filter &filter, const std::vector<parsed_topic> &topics, std::string *unknown)
{
    for (const auto &alternatives : filter.topics)
        for (const topic_path &p : alternatives) {
            bool found = false;
            for (const parsed_topic &t : topics) {
                // A described topic shorter than the expression must be skipped first, since
                // std::equal reads as many steps from it as the expression has.
                if (t.ns != p.topic.ns || t.steps.size() < p.topic.steps.size())
                    continue;
                found = std::equal(p.topic.steps.begin(), p.topic.steps.end(), t.steps.begin());
                if (found)
                    break;
            }
            if (!found) {
                *unknown = "{" + p.topic.ns + "}";
                for (size_t i = 0; i < p.topic.steps.size(); i++)
                    *unknown += (i ? "/" : "") + p.topic.steps[i];
                return false;
            }
        }
    return true;
}
