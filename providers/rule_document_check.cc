/* The provider's check of the rule documents it receives
 * (rule_document_check.h): parsed with libxml2, their rule's name, type and
 * parameters bounded and checked against the rule type. */
#include "rule_document_check.h"
#include "xml_ptr.h"

#include "provider_error.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

// Decides whether the XML text of one rule may be stored, and turns accepted text into a
// rule_record. check_rule_document hands the text to document_problem, which parses it, finds the
// rule type among those served and passes the parameters on to check_parameters and the checks for
// single kinds of value. A problem travels back up as a reason string, empty when the document is
// accepted, while a separate over_bound flag picks the error code. Sizes are bounded before
// contents are examined, and the record is filled after the last check. region_to_bounds is a path
// of its own that rewrites an already stored motion region.
const char *str(const xmlChar *s)
{
    return reinterpret_cast<const char *>(s);
}

// Matches on the namespace URI and the local name, so the prefix the sender chose does not matter.
// An element in no namespace has a null ns, which must be tested before href is read.
bool is(const xmlNode *n, const char *ns, const char *name)
{
    return n->type == XML_ELEMENT_NODE && n->ns && strcmp(str(n->ns->href), ns) == 0 &&
           strcmp(str(n->name), name) == 0;
}

bool blank_text(const xmlNode *n)
{
    // Node kinds without character data, such as comments, count as blank. So do entity
    // references, which is why element_children tests for them separately.
    if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE)
        return true;
    for (const xmlChar *c = n->content; c && *c; c++)
        if (!strchr(" \t\r\n", *c))
            return false;
    return true;
}

/* Element children of n; false when n also holds non-blank text. */
bool element_children(const xmlNode *n, std::vector<const xmlNode *> *out)
{
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            out->push_back(c);
        else if (!blank_text(c) || c->type == XML_ENTITY_REF_NODE)
            return false;
    }
    return true;
}

// Absent and empty attributes both come back as an empty string, and *present tells them apart.
// xmlGetNoNsProp looks at attributes without a namespace and returns a copy that has to be freed,
// which v holds.
std::string attr(const xmlNode *n, const char *name, bool *present)
{
    xml_text_ptr v(xmlGetNoNsProp(n, reinterpret_cast<const xmlChar *>(name)));
    *present = v != nullptr;
    return v ? str(v.get()) : "";
}

std::string trimmed(const std::string &s)
{
    // These are the four characters XML counts as white space. Text made of nothing else gives
    // npos, which must not reach the arithmetic below. For " 12 ", b is 1 and e is 2, so the
    // length is 2 - 1 + 1 = 2.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

/* A value of the document as a reason quotes it (libxml2 hands over valid
 * UTF-8). */
constexpr long QUOTED_CHARS = 256;

std::string quoted(const std::string &value)
{
    return text_cut(value, QUOTED_CHARS);
}

// Characters, not bytes, because the name bounds are stated in characters: 200 two-byte letters
// take 400 bytes and are still within the default of 256.
size_t chars(const std::string &text)
{
    return size_t(g_utf8_strlen(text.c_str(), -1));
}

/* The elements inside n (not n itself), counting no further than limit + 1. */
size_t elements_inside(const xmlNode *n, size_t limit)
{
    size_t count = 0;
    // The loop condition and the reduced limit handed down end the walk soon after the limit is
    // passed, so a large tree is not counted to its end. Callers need to know that the limit is
    // exceeded, not by how much.
    for (const xmlNode *c = n->children; c && count <= limit; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            count += 1 + elements_inside(c, limit - count);
    return count;
}

/* The size of an element as written out. */
size_t written_size(const xmlNode *n)
{
    xmlBuffer *buf = xmlBufferCreate();
    if (!buf)
        return 0;
    // Written without added indentation, so the size is in bytes and covers the element's own tags
    // and attributes as well as its content.
    xmlNodeDump(buf, n->doc, const_cast<xmlNode *>(n), 0, 0);
    size_t size = size_t(xmlBufferLength(buf));
    xmlBufferFree(buf);
    return size;
}

bool parse_float(const std::string &text, double lo, double hi)
{
    std::string t = trimmed(text);
    if (t.empty())
        return false;
    char *end = nullptr;
    double v = g_ascii_strtod(t.c_str(), &end);
    // g_ascii_strtod stops at the first character it cannot use, hence the test for the end of the
    // text, and it accepts nan and inf, hence isfinite. Both limits are allowed values: with 0 and
    // 1, "1" passes while "0.5x", "nan" and "1.01" fail.
    return *end == '\0' && std::isfinite(v) && v >= lo && v <= hi;
}

bool parse_boolean(const std::string &text)
{
    std::string t = trimmed(text);
    // The four spellings of xs:boolean, which is case-sensitive, so "True" is refused.
    return t == "true" || t == "false" || t == "1" || t == "0";
}

/* The range a shape's points must lie in: normalized coordinates, or a
 * video source's pixels. */
struct point_range {
    // The limits themselves are inside the range. These defaults apply where check_points is
    // called without a range, as for the Polyline and Polygon parameters.
    double x_min = -1, x_max = 1, y_min = -1, y_max = 1;
};

point_range pixels_of(const video_bounds &b)
{
    // The order is that of the fields: x_min, x_max, y_min, y_max. The far edge counts as inside,
    // so a source at x 0 with a width of 1920 allows 0 to 1920.
    return {double(b.x), double(b.x) + b.width, double(b.y), double(b.y) + b.height};
}

std::string number_text(double v)
{
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes a decimal point in every locale, and enough digits to read the same double back,
    // which region_to_bounds relies on when it puts coordinates into XML.
    return g_ascii_dtostr(buf, sizeof buf, v);
}

std::string check_points(const xmlNode *shape, const param_def &def, const point_range &range = point_range())
{
    std::vector<const xmlNode *> points;
    if (!element_children(shape, &points))
        return std::string(str(shape->name)) + " holds text";
    // min and max count points here, whereas check_simple takes them as limits of an integer or of
    // a duration in seconds.
    if (long(points.size()) < def.min || long(points.size()) > def.max)
        return std::string(def.name) + ": " + std::to_string(points.size()) + " points, expected " +
               std::to_string(def.min) + " to " + std::to_string(def.max);
    for (const xmlNode *p : points) {
        if (!is(p, TT_NAMESPACE, "Point"))
            return std::string(def.name) + ": unexpected element " + quoted(str(p->name));
        bool hx, hy;
        std::string x = attr(p, "x", &hx), y = attr(p, "y", &hy);
        // A missing coordinate is refused together with one that does not parse or lies out of
        // range, and shows as an empty place in the quoted pair.
        if (!hx || !hy || !parse_float(x, range.x_min, range.x_max) || !parse_float(y, range.y_min, range.y_max))
            return std::string(def.name) + ": point (" + quoted(x) + ", " + quoted(y) +
                   ") is not a pair of numbers in [" + number_text(range.x_min) + ", " +
                   number_text(range.x_max) + "] x [" + number_text(range.y_min) + ", " +
                   number_text(range.y_max) + "]";
    }
    return {};
}

// Checks the one element inside a motion region's ElementItem. Armed and Sensitivity may be left
// out and are checked when present. The children may be one tt:Polygon and one PresetToken at
// most, in either order, and a region with neither passes.
std::string check_motion_region(const xmlNode *n, const param_def &def, const video_bounds &bounds)
{
    if (!is(n, ONVIF_RULES_NS, "MotionRegionConfig"))
        return std::string(def.name) + ": expected axt:MotionRegionConfig";
    bool has;
    std::string armed = attr(n, "Armed", &has);
    if (has && !parse_boolean(armed))
        return std::string(def.name) + ": Armed is not a boolean";
    std::string sens = attr(n, "Sensitivity", &has);
    if (has && !parse_float(sens, 0, 1))
        return std::string(def.name) + ": Sensitivity is not a number in [0, 1]";
    std::vector<const xmlNode *> kids;
    if (!element_children(n, &kids))
        return std::string(def.name) + ": MotionRegionConfig holds text";
    int polygons = 0, presets = 0;
    for (const xmlNode *k : kids) {
        if (is(k, TT_NAMESPACE, "Polygon")) {
            if (++polygons > 1)
                return std::string(def.name) + ": more than one tt:Polygon";
            // These points are in the video source's pixels, unlike those of the other shapes, so
            // the default range of check_points must not apply.
            std::string e = check_points(k, def, pixels_of(bounds));
            if (!e.empty())
                return e;
        } else if (is(k, ONVIF_RULES_NS, "PresetToken")) {
            xml_text_ptr t(xmlNodeGetContent(k));
            size_t len = t ? strlen(str(t.get())) : 0;
            // The length is in bytes, from 1 to 64. If the content could not be copied, the length
            // is 0 and the token is refused as well.
            if (++presets > 1 || len == 0 || len > 64)
                return std::string(def.name) + ": bad PresetToken";
        } else {
            return std::string(def.name) + ": unexpected element " + quoted(str(k->name));
        }
    }
    return {};
}

} // namespace

// Walks the text once, a number and then its unit letter, and adds up seconds: P1DT2H gives 86400
// + 2 * 3600 = 93600. A sign or a blank gives -1, so a caller has to trim first, as check_simple
// does.
double duration_seconds(const std::string &text)
{
    struct unit {
        char letter;
        bool after_t;
        double seconds;
    };
    // Listed in the order in which units must appear. after_t keeps the two sides of the T apart:
    // M stands for minutes, so P1M, a month, finds no entry.
    static const unit units[] = {{'D', false, 86400}, {'H', true, 3600}, {'M', true, 60}, {'S', true, 1}};
    const char *p = text.c_str();
    if (*p++ != 'P')
        return -1;
    bool after_t = false, any = false;
    double total = 0;
    size_t next = 0; /* units come in order, each at most once */
    while (*p) {
        if (*p == 'T' && !after_t) {
            after_t = true;
            // A T must be followed by something, so P1DT is not a duration.
            if (!*++p)
                return -1;
            continue;
        }
        const char *digits = p;
        while (g_ascii_isdigit(*p) || *p == '.')
            p++;
        if (p == digits)
            return -1;
        std::string number(digits, p);
        size_t u = next;
        // The search starts behind the last unit taken. In PT1S2H, next is 4 after the S, nothing
        // is left to match the H, and the text is refused. A number at the very end has no unit
        // letter and fails the same way.
        while (u < G_N_ELEMENTS(units) && (units[u].letter != *p || units[u].after_t != after_t))
            u++;
        // A fraction is taken for seconds alone, with a single point that has a digit on both
        // sides: PT1.5H, PT.5S and PT5.S are refused.
        if (u == G_N_ELEMENTS(units) || (number.find('.') != std::string::npos && *p != 'S') ||
            number.find('.') != number.rfind('.') || number.front() == '.' || number.back() == '.')
            return -1;
        total += g_ascii_strtod(number.c_str(), nullptr) * units[u].seconds;
        next = u + 1;
        any = true;
        p++;
    }
    // A bare P reaches this point without a unit and is refused through any. A very long run of
    // digits can overflow to infinity, which is refused too.
    return any && std::isfinite(total) ? total : -1;
}

bool time_of_day_seconds(const std::string &text, double *seconds)
{
    int h, m;
    double s;
    char tail;
    // The length is tested first, so that the positions read after it exist. The digits are tested
    // one by one because %2d would also take a sign or leading blanks, as in "+1:00:00".
    if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !g_ascii_isdigit(text[0]) ||
        !g_ascii_isdigit(text[1]) || !g_ascii_isdigit(text[3]) || !g_ascii_isdigit(text[4]) ||
        !g_ascii_isdigit(text[6]) || !g_ascii_isdigit(text[7]))
        return false;
    // The %c catches what follows the number: with a zone, as in 10:00:00Z, four conversions
    // succeed and not three.
    if (sscanf(text.c_str(), "%2d:%2d:%lf%c", &h, &m, &s, &tail) != 3)
        return false;
    // %lf also takes forms such as an exponent, so whatever comes after the eighth character must
    // be a point with at least one digit behind it.
    if (text.size() > 8 &&
        (text[8] != '.' || text.size() == 9 || text.find_first_not_of("0123456789", 9) != std::string::npos))
        return false;
    // This also refuses 24:00:00 and a leap second such as 23:59:60.
    if (h > 23 || m > 59 || s >= 60)
        return false;
    *seconds = h * 3600 + m * 60 + s;
    return true;
}

namespace {

// Returns the reason a value does not fit its kind, or an empty string. A kind without a branch of
// its own falls through to the base64 check at the end, so a new simple kind needs its branch
// before that.
std::string check_simple(const param_def &def, const std::string &value)
{
    if (def.kind == param_kind::BOOLEAN) {
        if (!parse_boolean(value))
            return std::string(def.name) + ": '" + value + "' is not a boolean";
        return {};
    }
    if (def.kind == param_kind::DURATION) {
        double s = duration_seconds(trimmed(value));
        if (s < 0)
            return std::string(def.name) + ": '" + value +
                   "' is not a duration of days, hours, minutes and seconds";
        // Zero passes even when it lies below min, because it has a meaning of its own. With min
        // at 1, a duration of 0.5 s is refused and 0 s is not.
        if (s != 0 && (s < def.min || s > def.max))
            return std::string(def.name) + ": " + number_text(s) + " s is outside " + std::to_string(def.min) +
                   " to " + std::to_string(def.max) + " s (0 reports every change)";
        return {};
    }
    if (def.kind == param_kind::TIME_OF_DAY) {
        double s;
        if (!time_of_day_seconds(trimmed(value), &s))
            return std::string(def.name) + ": '" + value + "' is not a local time of day (hh:mm:ss, no zone)";
        return {};
    }
    if (def.kind == param_kind::DIRECTION) {
        std::string t = trimmed(value);
        if (t != "Left" && t != "Right" && t != "Any")
            return std::string(def.name) + ": '" + quoted(value) + "' is not Left, Right or Any";
        return {};
    }
    if (def.kind == param_kind::INTEGER) {
        gint64 v;
        std::string t = trimmed(value);
        if (!t.empty() && t[0] == '+')
            t.erase(0, 1);
        // Besides values outside min and max, GLib refuses trailing text here, so "5x" fails. The
        // parsed number is dropped, since the record keeps the parameters as text.
        if (!g_ascii_string_to_signed(t.c_str(), 10, def.min, def.max, &v, nullptr))
            return std::string(def.name) + ": '" + quoted(value) + "' is not an integer in [" +
                   std::to_string(def.min) + ", " + std::to_string(def.max) + "]";
        return {};
    }
    /* base64: alphabet, padding at the end only, length a multiple of 4 */
    std::string t;
    // Base64 may be wrapped over lines, so white space is dropped first and the length rules apply
    // to what is left. def.max limits this text, not the bytes it decodes to.
    for (char c : value)
        if (!strchr(" \t\r\n", c))
            t += c;
    size_t pad = 0;
    bool ok = t.size() % 4 == 0 && long(t.size()) <= def.max;
    // Once a = was seen, another character fails. AB== passes with pad 2, AB=C fails in the loop,
    // and A=== has a proper length but is refused below with pad 3. An empty value passes.
    for (size_t i = 0; ok && i < t.size(); i++) {
        char c = t[i];
        if (c == '=')
            pad++;
        else if (pad || !(g_ascii_isalnum(c) || c == '+' || c == '/'))
            ok = false;
    }
    if (!ok || pad > 2)
        return std::string(def.name) + ": not base64 text";
    return {};
}

/* The bound of a rule that tt:Parameters is over, or "". */
std::string parameters_over_bound(const std::vector<const xmlNode *> &items, const rule_bounds &bounds)
{
    // The bounds are tried before check_parameters looks at meaning, so Extension items and items
    // with unknown names count towards them as well.
    if (items.size() > bounds.items)
        return std::to_string(items.size()) + " items in tt:Parameters, over the bound (at most " +
               std::to_string(bounds.items) + " items)";
    size_t elements = 0;
    for (const xmlNode *item : items) {
        // The sum runs over the items together: with a bound of 64, two items of 40 inner elements
        // each are refused at the second, when the sum reaches 80.
        elements += elements_inside(item, bounds.elements);
        if (elements > bounds.elements)
            return "more elements inside the items of tt:Parameters than the bound (at most " +
                   std::to_string(bounds.elements) + " elements)";
        bool has;
        std::string name = attr(item, "Name", &has);
        if (chars(name) > bounds.name_chars)
            return "a parameter name of " + std::to_string(chars(name)) +
                   " characters, over the bound (at most " + std::to_string(bounds.name_chars) + " characters)";
        // A SimpleItem is measured by its Value after parsing, with character references resolved,
        // and another item by its whole written form, Name and tags included.
        size_t value = is(item, TT_NAMESPACE, "SimpleItem") ? attr(item, "Value", &has).size()
                                                            : written_size(item);
        if (value > bounds.value_bytes)
            return "the value of parameter '" + name + "' is " + std::to_string(value) +
                   " bytes, over the bound (at most " + std::to_string(bounds.value_bytes) + " bytes)";
    }
    return {};
}

// Stops at the first problem in document order. *over_bound is set when that problem is one of
// size and is otherwise left alone, so the caller must start it at false.
std::string check_parameters(const xmlNode *params, const rule_type &type, const rule_bounds &bounds,
                             const video_bounds &source, bool *over_bound)
{
    std::vector<const xmlNode *> items;
    if (!element_children(params, &items))
        return "tt:Parameters holds text";
    std::string bound = parameters_over_bound(items, bounds);
    if (!bound.empty()) {
        *over_bound = true;
        return bound;
    }
    std::map<std::string, long> seen;
    for (const xmlNode *item : items) {
        // What an Extension holds is accepted without a look; its size was bounded above.
        if (is(item, TT_NAMESPACE, "Extension"))
            continue;
        bool simple = is(item, TT_NAMESPACE, "SimpleItem");
        if (!simple && !is(item, TT_NAMESPACE, "ElementItem"))
            return "unexpected element " + quoted(str(item->name)) + " in tt:Parameters";
        bool has_name;
        std::string name = attr(item, "Name", &has_name);
        const param_def *def = nullptr;
        for (const param_def &s : type.params)
            if (name == s.name)
                def = &s;
        // A known name in the wrong form, such as a polygon given as a SimpleItem, gets the same
        // answer as an unknown name.
        if (!def || is_simple_kind(def->kind) != simple)
            return std::string("unknown parameter '") + name + "' for " + type.type;
        // A new name starts at 0 in the map, so its first item counts as 1 and, with max_count 1,
        // the second is refused.
        if (++seen[name] > def->max_count)
            return def->max_count == 1
                       ? "parameter " + name + " given twice"
                       : "parameter " + name + " given more than " + std::to_string(def->max_count) + " times";
        if (simple) {
            bool has_value;
            std::string value = attr(item, "Value", &has_value);
            if (!has_value)
                return name + ": no Value";
            std::string e = check_simple(*def, value);
            if (!e.empty())
                return e;
            continue;
        }
        std::vector<const xmlNode *> kids;
        // Comments and blank text around the one element are not in kids and do not count.
        if (!element_children(item, &kids) || kids.size() != 1)
            return name + ": an ElementItem holds exactly one element";
        std::string e;
        switch (def->kind) {
        case param_kind::POLYLINE:
            e = is(kids[0], TT_NAMESPACE, "Polyline") ? check_points(kids[0], *def)
                                                      : name + ": expected tt:Polyline";
            break;
        case param_kind::POLYGON:
            e = is(kids[0], TT_NAMESPACE, "Polygon") ? check_points(kids[0], *def)
                                                     : name + ": expected tt:Polygon";
            break;
        // A kind that is neither simple nor one of the two shapes above is checked as a motion
        // region, which is the one check that needs source.
        default:
            e = check_motion_region(kids[0], *def, source);
            break;
        }
        if (!e.empty())
            return e;
    }
    return {};
}

/* The parameters text as the analytics service caches it: what lies between
 * the first "<tt:Parameters>" and the next "</tt:Parameters>". When the
 * document writes the element otherwise (self-closed, other prefix), the
 * children are written out with the namespaces they use declared. */
std::string parameters_text(const std::string &document, const xmlNode *params)
{
    static const std::string open = "<tt:Parameters>", close = "</tt:Parameters>";
    size_t b = document.find(open);
    if (b != std::string::npos) {
        size_t e = document.find(close, b + open.size());
        if (e != std::string::npos)
            return document.substr(b + open.size(), e - b - open.size());
    }
    std::string text;
    // params is null for a rule without tt:Parameters, which document_problem accepts; the text is
    // then empty.
    if (!params)
        return text;
    xml_doc_ptr scratch(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    for (xmlNode *c = params->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // Copying into another document makes libxml2 declare on the copy those namespaces that
        // were declared on an ancestor. Dumping the node in place would leave their prefixes
        // undeclared.
        xmlNode *copy = xmlDocCopyNode(c, scratch.get(), 1);
        if (!copy)
            continue;
        // The copy takes the place of the one before it, which no longer belongs to the document
        // and has to be freed here. The last copy is freed with scratch.
        xmlNode *old = xmlDocSetRootElement(scratch.get(), copy);
        if (old)
            xmlFreeNode(old);
        xmlBuffer *buf = xmlBufferCreate();
        xmlNodeDump(buf, scratch.get(), copy, 0, 0);
        text += str(xmlBufferContent(buf));
        xmlBufferFree(buf);
    }
    return text;
}

// Set as libxml2's internalSubset callback, which the parser calls on meeting a DOCTYPE. Stopping
// there keeps the entities it declares from being read or expanded. _private points at a local of
// document_problem, which has to outlive the parse.
void refuse_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
    auto *ctxt = static_cast<xmlParserCtxt *>(ctx);
    *static_cast<bool *>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

} // namespace

namespace {

/* The reason the document is refused, or "" (check_rule_document); a
 * reason that names a bound sets *over_bound. */
std::string document_problem(const std::string &document, const char *root_name,
                             const std::vector<const rule_type *> &served, rule_record *out,
                             const rule_bounds &bounds, const video_bounds &source, bool *over_bound)
{
    // Comes before the parse, so that an oversized document costs no more than this comparison.
    if (document.size() > bounds.document_bytes) {
        *over_bound = true;
        return "a rule document of " + std::to_string(document.size()) + " bytes, over the bound (at most " +
               std::to_string(bounds.document_bytes) + " bytes)";
    }
    // libxml2 reads a document up to its first NUL and takes that for its
    // end: what follows would go unchecked (and the parameters text is cut
    // from the whole text). No XML document holds one.
    if (document.find('\0') != std::string::npos)
        return "not namespace-well-formed XML: a NUL character";
    xml_parser_ptr ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return "out of memory";
    bool doctype = false;
    // The flag and the callback must both be in place before the read below, since the callback
    // runs during it.
    ctxt->_private = &doctype;
    ctxt->sax->internalSubset = refuse_doctype;
    xml_doc_ptr doc(xmlCtxtReadMemory(ctxt.get(), document.data(), int(document.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Asked before the well-formedness test, because a stopped parser also looks like a failed one
    // and would give a less useful reason.
    if (doctype)
        return "document type declarations are not accepted";
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed) {
        const xmlError *e = xmlCtxtGetLastError(ctxt.get());
        std::string why = e && e->message ? trimmed(e->message) : "parse error";
        return "not namespace-well-formed XML: " + why;
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    // The root itself has to be in no namespace; it may declare tt for its children, but a default
    // namespace on it is refused.
    if (!root || root->ns || strcmp(str(root->name), root_name) != 0)
        return std::string("root element is not ") + root_name;
    std::vector<const xmlNode *> rules;
    if (!element_children(root, &rules))
        return std::string(root_name) + " holds text";
    if (rules.size() != 1 || !is(rules[0], TT_NAMESPACE, "Rule"))
        return std::string(root_name) + " must hold exactly one tt:Rule";
    const xmlNode *rule = rules[0];

    bool has;
    std::string name = attr(rule, "Name", &has);
    if (name.empty())
        return "rule without Name";
    std::string qname = trimmed(attr(rule, "Type", &has));
    if (chars(name) > bounds.name_chars) {
        *over_bound = true;
        return "a rule name of " + std::to_string(chars(name)) + " characters, over the bound (at most " +
               std::to_string(bounds.name_chars) + " characters)";
    }
    size_t colon = qname.find(':');
    std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    // The Type attribute holds a QName as plain text, which the parser does not resolve, so its
    // prefix is looked up from the rule element outwards. Without a colon, the default namespace
    // is asked for. x:MotionRegionDetector therefore names the same type as
    // tt:MotionRegionDetector when x is bound to the same URI.
    xmlNs *ns = xmlSearchNs(doc.get(), const_cast<xmlNode *>(rule),
                            prefix.empty() ? nullptr : reinterpret_cast<const xmlChar *>(prefix.c_str()));
    const rule_type *type = nullptr;
    if (ns && strcmp(str(ns->href), TT_NAMESPACE) == 0)
        for (const rule_type *t : served)
            if (local == t->local_name)
                type = t;
    if (!type)
        return "rule type '" + quoted(qname) + "' is not served here";

    std::vector<const xmlNode *> kids;
    if (!element_children(rule, &kids))
        return "tt:Rule holds text";
    const xmlNode *params = nullptr;
    for (const xmlNode *k : kids) {
        // Testing params as well makes a second tt:Parameters an unexpected element.
        if (!is(k, TT_NAMESPACE, "Parameters") || params)
            return "unexpected element " + quoted(str(k->name)) + " in tt:Rule";
        params = k;
    }
    if (params) {
        std::string e = check_parameters(params, *type, bounds, source, over_bound);
        if (!e.empty())
            return e;
    }
    // Reached after the last check, so a refused document leaves *out as it was. The type is
    // stored in the served type's own spelling, whatever prefix the sender used.
    out->name = name;
    out->type = type->type;
    out->parameters = parameters_text(document, params);
    return {};
}

} // namespace

std::string text_cut(const std::string &text, long chars)
{
    if (g_utf8_strlen(text.c_str(), -1) <= chars)
        return text;
    // Cuts between characters, not inside one: a limit of 3 on two-byte letters keeps 6 bytes. The
    // dots come on top of the limit.
    const char *end = g_utf8_offset_to_pointer(text.c_str(), chars);
    return text.substr(0, size_t(end - text.c_str())) + "...";
}

bool check_rule_document(const std::string &document, const char *root_name,
                         const std::vector<const rule_type *> &served, rule_record *out, GError **error,
                         const rule_bounds &bounds, const video_bounds &source)
{
    bool over_bound = false;
    std::string problem = document_problem(document, root_name, served, out, bounds, source, &over_bound);
    if (problem.empty())
        return true;
    // The reason can quote the document, so it goes through %s; a percent sign in it must not be
    // read as a format.
    g_set_error(error, SAMPLE_PROVIDER_ERROR,
                over_bound ? SAMPLE_PROVIDER_ERROR_OVER_BOUND : SAMPLE_PROVIDER_ERROR_REFUSED, "%s",
                problem.c_str());
    return false;
}

// Has to run once for a given record: nothing in the parameters tells normalized points from
// pixels, so a second run would convert the converted values again.
void region_to_bounds(rule_record *rule, const video_bounds &bounds)
{
    if (rule->type != "tt:MotionRegionDetector")
        return;
    // The stored parameters are sibling elements without a root, and their prefixes may have been
    // declared outside them. The wrapper supplies one root and both prefixes, and is not written
    // back.
    std::string text = "<P xmlns:tt=\"" TT_NAMESPACE "\" xmlns:axt=\"" ONVIF_RULES_NS "\">" + rule->parameters +
                       "</P>";
    xml_doc_ptr doc(xmlReadMemory(text.data(), int(text.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root)
        return;
    // Goes down until it meets a tt:Point, at whatever depth, and rewrites it in place. It is a
    // std::function because the lambda has to call itself.
    std::function<void(xmlNode *)> convert = [&](xmlNode *n) {
        for (xmlNode *c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            if (!is(c, TT_NAMESPACE, "Point")) {
                convert(c);
                continue;
            }
            bool hx, hy;
            image_point p{g_ascii_strtod(attr(c, "x", &hx).c_str(), nullptr),
                          g_ascii_strtod(attr(c, "y", &hy).c_str(), nullptr)};
            image_point q = normalized_to_bounds(bounds, p);
            xmlSetProp(c, reinterpret_cast<const xmlChar *>("x"),
                       reinterpret_cast<const xmlChar *>(number_text(q.x).c_str()));
            xmlSetProp(c, reinterpret_cast<const xmlChar *>("y"),
                       reinterpret_cast<const xmlChar *>(number_text(q.y).c_str()));
        }
    };
    std::string out;
    for (xmlNode *item = root->children; item; item = item->next) {
        if (item->type == XML_ELEMENT_NODE && is(item, TT_NAMESPACE, "ElementItem")) {
            bool has;
            if (attr(item, "Name", &has) == "MotionRegion")
                convert(item);
        }
        // Converted or not, each node under the wrapper is written out in turn, text between the
        // items included, so order and spacing are kept.
        xmlBuffer *buf = xmlBufferCreate();
        xmlNodeDump(buf, doc.get(), item, 0, 0);
        out += str(xmlBufferContent(buf));
        xmlBufferFree(buf);
    }
    rule->parameters = out;
}
