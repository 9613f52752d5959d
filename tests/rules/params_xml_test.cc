// A rule's parameters as the deserializer stores them: namespace-complete
// text with the service's own prefixes, meaning what the client sent.
#include "rules_test_util.h"
#include "xml_escape.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using rules_test::TT_NS;

constexpr char TAN_NS[] = "http://www.onvif.org/ver20/analytics/wsdl";
constexpr char XSI_NS[] = "http://www.w3.org/2001/XMLSchema-instance";

// An element as a namespace-aware reader sees it.
struct dom_node {
    // Holds the namespace URI, never the prefix, so two elements that differ only in their choice
    // of prefix compare equal. Each attribute is a tuple of namespace URI, local name and value.
    std::string ns, name, text;
    std::vector<std::tuple<std::string, std::string, std::string>> attributes;
    std::vector<dom_node> children;
    bool operator==(const dom_node &o) const
    {
        return ns == o.ns && name == o.name && text == o.text && attributes == o.attributes &&
               children == o.children;
    }
};

// Lets a failed comparison print both trees in readable form, with each namespace in braces before
// its name.
std::ostream &operator<<(std::ostream &os, const dom_node &n)
{
    os << "{" << n.ns << "}" << n.name << "[";
    for (const auto &a : n.attributes)
        os << " {" << std::get<0>(a) << "}" << std::get<1>(a) << "=" << std::get<2>(a);
    os << "] '" << n.text << "' (";
    for (const auto &c : n.children)
        os << c;
    return os << ")";
}

std::string href(const xmlNs *ns)
{
    // An element or attribute in no namespace gives an empty string, which keeps unqualified
    // content distinct from content in a namespace.
    return ns && ns->href ? reinterpret_cast<const char *>(ns->href) : "";
}

// Copies an element and everything below it into plain strings, so the result stays valid after
// the document is freed.
dom_node to_node(xmlDocPtr doc, xmlNodePtr el)
{
    dom_node n;
    n.ns = href(el->ns);
    n.name = reinterpret_cast<const char *>(el->name);
    for (xmlAttrPtr a = el->properties; a; a = a->next) {
        // Entity and character references are resolved here, so different spellings of the same
        // value compare equal. An empty attribute can give null, which becomes an empty string.
        xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
        std::string value = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
        std::string ans = href(a->ns);
        // A QName value means its namespace and local name.
        if (ans == XSI_NS && std::string(reinterpret_cast<const char *>(a->name)) == "type") {
            // The prefix is looked up from this element outwards and replaced by its URI: with q
            // bound to urn:example:q, the value q:Circle becomes {urn:example:q}Circle. A value
            // without a colon takes the default namespace, and an undeclared prefix leaves the
            // braces empty. Without this step, a prefix that changed its meaning on the way would
            // go unnoticed.
            size_t colon = value.find(':');
            std::string prefix = colon == std::string::npos ? "" : value.substr(0, colon);
            xmlNsPtr vns = xmlSearchNs(doc, el, prefix.empty() ? NULL : BAD_CAST prefix.c_str());
            value = "{" + href(vns) + "}" + (colon == std::string::npos ? value : value.substr(colon + 1));
        }
        n.attributes.emplace_back(ans, reinterpret_cast<const char *>(a->name), value);
    }
    // Attribute order means nothing in XML, while the vectors are compared in order, so both sides
    // are sorted the same way first.
    std::sort(n.attributes.begin(), n.attributes.end());
    // Text and CDATA pieces are joined into one string, so how the text was split does not matter.
    // Where it stood between child elements is not kept, and comments are ignored.
    for (xmlNodePtr c = el->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            n.children.push_back(to_node(doc, c));
        else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            n.text += reinterpret_cast<const char *>(c->content);
    }
    // Whitespace between elements carries no meaning here.
    if (!n.children.empty() && n.text.find_first_not_of(" \t\r\n") == std::string::npos)
        n.text.clear();
    return n;
}

// Parses `xml` namespace-aware; fails the test unless it is namespace-well-formed.
xmlDocPtr parse(const std::string &xml)
{
    // The caller owns the returned document. It can be non-null although the test has already been
    // marked as failed, since libxml2 still builds a tree when only the namespace rules are
    // broken; that is why nsWellFormed is tested separately. Broken XML gives null, so callers
    // check for it.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, xml.data(), int(xml.size()), "in.xml", NULL,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed;
    // The flags have to be read before the context is freed; the document does not depend on the
    // context and outlives it.
    xmlFreeParserCtxt(ctxt);
    EXPECT_TRUE(ok) << "not namespace-well-formed: " << xml;
    return doc;
}

// Searches this element, its descendants and then its following siblings, in document order. The
// match is by URI and local name, so the client's request and the wrapped stored text are both
// found whatever prefix they use.
xmlNodePtr find_parameters(xmlNodePtr el)
{
    for (; el; el = el->next) {
        if (el->type != XML_ELEMENT_NODE)
            continue;
        if (href(el->ns) == TT_NS && std::string(reinterpret_cast<const char *>(el->name)) == "Parameters")
            return el;
        if (xmlNodePtr found = find_parameters(el->children))
            return found;
    }
    return nullptr;
}

// The children of the first tt:Parameters element of a document.
std::vector<dom_node> parameters_of(const std::string &xml)
{
    std::vector<dom_node> out;
    xmlDocPtr doc = parse(xml);
    if (!doc)
        return out;
    xmlNodePtr params = find_parameters(xmlDocGetRootElement(doc));
    EXPECT_NE(nullptr, params) << xml;
    // A missing element has been reported just above, so the loop runs over nothing and the caller
    // gets an empty list.
    for (xmlNodePtr c = params ? params->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(to_node(doc, c));
    xmlFreeDoc(doc);
    return out;
}

// Elements of other namespaces are passed over, but their children are still visited: a Polygon
// inside a MotionRegionConfig must use tt as well. An element that gets the ONVIF namespace as the
// default one has no prefix and fails the check. An empty list of nodes passes.
bool tt_prefixed(xmlNodePtr el)
{
    for (; el; el = el->next) {
        if (el->type != XML_ELEMENT_NODE)
            continue;
        if (href(el->ns) == TT_NS &&
            (!el->ns->prefix || std::string("tt") != reinterpret_cast<const char *>(el->ns->prefix)))
            return false;
        if (!tt_prefixed(el->children))
            return false;
    }
    return true;
}

bool tt_elements_use_tt(const std::string &xml)
{
    xmlDocPtr doc = parse(xml);
    bool ok = doc && tt_prefixed(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return ok;
}

// What the service stores for the first rule of a CreateRules element.
std::string stored_parameters(struct soap *soap, const std::string &create_rules)
{
    set_tan_namespaces(soap);
    std::istringstream in(create_rules);
    // The context reads from a stream local to this function, so the pointer is cleared again
    // before returning; otherwise the context would keep a dangling pointer.
    soap->is = &in;
    EXPECT_EQ(SOAP_OK, soap_begin_recv(soap));
    // The expected tag is written with the service's own prefix while the requests use ns0; gSOAP
    // matches the two through the namespace, not the prefix.
    _tan__CreateRules *req = soap_in__tan__CreateRules(soap, "tan:CreateRules", NULL, NULL);
    EXPECT_NE(nullptr, req) << "error " << soap->error << " reading " << create_rules;
    soap_end_recv(soap);
    soap->is = NULL;
    // This marker keeps a missing text apart from an empty one, which the test of empty parameters
    // relies on.
    if (!req || req->__sizeRule < 1 || !req->Rule[0].Parameters)
        return "<none>";
    return req->Rule[0].Parameters;
}

// A CreateRules element around one rule; `root_ns` are declarations on the
// root, `rule` the whole rule element.
std::string create_rules(const std::string &root_ns, const std::string &rule)
{
    // The service namespace is bound to ns0 and root_ns is placed on the same start tag, so a case
    // can declare prefixes far above the parameters that use them.
    return "<ns0:CreateRules xmlns:ns0=\"" + std::string(TAN_NS) + "\" " + root_ns +
           "><ns0:ConfigurationToken>0</ns0:ConfigurationToken>" + rule + "</ns0:CreateRules>";
}

std::string tt_decl(const char *prefix)
{
    return std::string("xmlns:") + prefix + "=\"" + TT_NS + "\"";
}

struct test_case {
    const char *label;
    std::string request;
};

class ParamsXmlTest : public fakes::Test {};

TEST_F(ParamsXmlTest, StoredTextMeansWhatTheClientSent)
{
    // Uses ns1 without declaring it. The first two cases supply the declaration, one on the
    // Parameters element itself and one on the root, so the same content is tested with a near and
    // a distant declaration.
    const std::string segments =
        "<ns1:ElementItem Name=\"Segments\"><ns1:Polyline><ns1:Point x=\"0.1\" y=\"-0.2\"/>"
        "<ns1:Point x=\"0.3\" y=\"0.4\"/></ns1:Polyline></ns1:ElementItem>";
    // Each case puts the meaning of a name somewhere that copying the inner text alone would lose
    // or change: a declaration outside the text, a default namespace, tt bound to something else,
    // a prefix inside an attribute value, or characters that need escaping again.
    const std::vector<test_case> cases = {
        {"zeep prefixes declared on Parameters",
         create_rules("", "<ns0:Rule Name=\"r\" Type=\"ns2:LineDetector\" " + std::string("xmlns:ns2=\"") +
                              TT_NS + "\"><ns1:Parameters " + tt_decl("ns1") + ">" + segments +
                              "</ns1:Parameters></ns0:Rule>")},
        {"zeep prefixes declared on an ancestor",
         create_rules(tt_decl("ns1"),
                      "<ns0:Rule Name=\"r\" Type=\"ns1:LineDetector\"><ns1:Parameters>" + segments +
                          "<ns1:SimpleItem Name=\"a\" Value=\"1\"/></ns1:Parameters></ns0:Rule>")},
        {"default namespace",
         create_rules("", "<ns0:Rule Name=\"r\" Type=\"x\"><Parameters xmlns=\"" + std::string(TT_NS) +
                              "\"><SimpleItem Name=\"a\" Value=\"1\"/><ElementItem Name=\"e\"><Polygon>"
                              "<Point x=\"0\" y=\"1\"/></Polygon></ElementItem></Parameters></ns0:Rule>")},
        {"foreign namespace inside an ElementItem, declared on Parameters",
         create_rules(tt_decl("t"), "<ns0:Rule Name=\"r\" Type=\"t:MotionRegionDetector\"><t:Parameters "
                                    "xmlns:ax=\"http://www.onvif.org/ver20/analytics\" xmlns:q=\"urn:example:q\">"
                                    "<t:ElementItem Name=\"MotionRegion\"><ax:MotionRegionConfig Armed=\"true\" "
                                    "q:flag=\"on\"><ax:Sensitivity>0.5</ax:Sensitivity><q:Note>n</q:Note>"
                                    "<t:Polygon><t:Point x=\"0\" y=\"0\"/></t:Polygon></ax:MotionRegionConfig>"
                                    "</t:ElementItem><t:ElementItem Name=\"Other\"><q:Note/></t:ElementItem>"
                                    "</t:Parameters></ns0:Rule>")},
        {"the client's tt prefix bound to another namespace",
         create_rules("xmlns:tt=\"urn:not-onvif\"",
                      "<ns0:Rule Name=\"r\" Type=\"x:LineDetector\" " + tt_decl("x") +
                          "><x:Parameters>"
                          "<x:ElementItem Name=\"e\"><tt:Foo tt:a=\"1\">v</tt:Foo></x:ElementItem></x:Parameters>"
                          "</ns0:Rule>")},
        {"unqualified content and xsi:type QNames",
         create_rules("xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"",
                      "<ns0:Rule Name=\"r\" Type=\"x\"><p:Parameters " + tt_decl("p") +
                          " xmlns:q=\"urn:example:q\"><p:ElementItem Name=\"e\"><q:Shape i:type=\"q:Circle\">"
                          "<Radius xmlns=\"\">2</Radius></q:Shape></p:ElementItem>"
                          "<p:ElementItem Name=\"f\"><Bare>1</Bare></p:ElementItem></p:Parameters></ns0:Rule>")},
        {"text and values with markup characters",
         create_rules(tt_decl("ns1"),
                      "<ns0:Rule Name=\"r\" Type=\"x\"><ns1:Parameters><ns1:SimpleItem Name=\"a&amp;b\" "
                      "Value=\"&lt;1&gt; &amp; &quot;2&quot; &#9;x&#10;y\"/><ns1:ElementItem Name=\"e\">"
                      "<q:Text xmlns:q=\"urn:example:q\">x &amp; y &lt; z &gt; w \"q\"</q:Text>"
                      "</ns1:ElementItem></ns1:Parameters></ns0:Rule>")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new request for each case, so that no prefix or other state read for one case carries
        // over into the next.
        fakes::Request req;
        std::string text = stored_parameters(req.soap, c.request);
        // As providers receive it and as GetRules answers: inside an element
        // that declares tt and nothing else.
        std::string wrapped = "<CreateRules xmlns:tt=\"" + std::string(TT_NS) +
                              "\"><tt:Rule Name=\"r\" Type=\"x\">"
                              "<tt:Parameters>" +
                              text + "</tt:Parameters></tt:Rule></CreateRules>";
        std::vector<dom_node> expected = parameters_of(c.request);
        // Two empty lists would compare equal, so a case whose request yields no parameters must
        // stop here instead of passing without testing anything.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, parameters_of(wrapped)) << text;
        // The ONVIF schema's elements carry the service's own prefix.
        EXPECT_TRUE(tt_elements_use_tt(wrapped)) << text;
    }
}

TEST_F(ParamsXmlTest, EmptyParametersAreAnEmptyText)
{
    // All three spellings must give an empty text and not the marker for a missing one. In the
    // last, the line break and blanks between the tags are dropped as well.
    for (const char *params :
         {"<ns1:Parameters/>", "<ns1:Parameters></ns1:Parameters>", "<ns1:Parameters>\n  </ns1:Parameters>"}) {
        SCOPED_TRACE(params);
        fakes::Request req;
        EXPECT_EQ("", stored_parameters(req.soap,
                                        create_rules(tt_decl("ns1"), "<ns0:Rule Name=\"r\" Type=\"x\">" +
                                                                         std::string(params) + "</ns0:Rule>")));
    }
}

TEST_F(ParamsXmlTest, EmptyTextIsWrittenWithStartAndEndTag)
{
    // The empty text must not shrink to a single self-closing tag, since a reader searching for
    // the literal start and end tags would then find neither. The second text shows that content
    // is written between them unescaped.
    for (const char *params : {"", "<tt:SimpleItem Name=\"a\" Value=\"1\"/>"}) {
        SCOPED_TRACE(params);
        tt__Config rule = rules_test::make_rule("r", "tt:LineDetector", params);
        std::string xml = fakes::to_xml(&rule, soap_serialize_tt__Config, soap_put_tt__Config, "tt:Rule");
        EXPECT_NE(std::string::npos, xml.find("<tt:Parameters>" + std::string(params) + "</tt:Parameters>"))
            << xml;
    }
}

// A prefix the client never declared has no namespace to keep; the stored
// text must still be namespace-well-formed wherever it goes.
TEST_F(ParamsXmlTest, UndeclaredPrefixStillGivesWellFormedText)
{
    fakes::Request req;
    std::string text = stored_parameters(
        req.soap, create_rules(tt_decl("ns1"), "<ns0:Rule Name=\"r\" Type=\"x\"><ns1:Parameters>"
                                               "<zz:Item zz:a=\"1\"/></ns1:Parameters></ns0:Rule>"));
    // The wrapper declares only tt, so a zz prefix left in the text without a declaration of its
    // own would break the namespace rules and be reported by parse.
    xmlDocPtr doc =
        parse("<r xmlns:tt=\"" + std::string(TT_NS) + "\"><tt:Parameters>" + text + "</tt:Parameters></r>");
    EXPECT_NE(nullptr, doc) << text;
    xmlFreeDoc(doc);
}

} // namespace

// The bytes each writer puts out: the parameters writer's content and
// attribute forms, and the command-line client's form for either quote.
TEST(XmlEscape, EachModeWritesItsWritersBytes)
{
    const std::string in = "a&b<c>d\"e'f\rg\nh\ti";
    // A raw carriage return is read back as a line feed, so the first two modes write it as a
    // reference. In attributes a raw tab or line feed would be read as a space, so ATTRIBUTE
    // escapes those too; it leaves the apostrophe alone and therefore needs double quotes around
    // the value. ANY_QUOTE escapes both quotes but passes all three control characters through.
    const struct {
        xml_escape_mode mode;
        const char *out;
    } cases[] = {
        {xml_escape_mode::TEXT, "a&amp;b&lt;c&gt;d\"e'f&#xD;g\nh\ti"},
        {xml_escape_mode::ATTRIBUTE, "a&amp;b&lt;c&gt;d&quot;e'f&#xD;g&#xA;h&#x9;i"},
        {xml_escape_mode::ANY_QUOTE, "a&amp;b&lt;c&gt;d&quot;e&apos;f\rg\nh\ti"},
    };
    for (const auto &c : cases) {
        // The text already in the string must survive, which shows that the function appends and
        // does not overwrite.
        std::string out = "kept:";
        xml_escape_append(&out, in, c.mode);
        EXPECT_EQ(std::string("kept:") + c.out, out) << int(c.mode);
    }
}
