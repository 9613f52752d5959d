// The provider's check of rule documents: what it accepts, what it refuses
// and the bounds it holds a rule to.
#include "bus_harness.h"
#include "outcome.h"
#include "rule_document_check.h"
#include "provider_error.h"

#include <cstring>
#include <string>

using harness::rule_doc;

namespace {

/* The check of a rule document, as "" or the reason it is refused. */
std::string check(const std::string &document, const char *root, const std::vector<const rule_type *> &served,
                  rule_record *out)
{
    // The bounds argument is left out here, so these checks run with the default bounds. Only the
    // test of the bounds calls check_rule_document() directly, because it also needs the error's
    // code.
    return harness::outcome([&](GError **e) {
        return check_rule_document(document, root, served, out, e);
    });
}

/* The selection of rule types, as "" or the reason it is refused. */
std::string select_types(const std::string &list, std::vector<const rule_type *> *out)
{
    // The list is the comma-free text of one type in the test below. The vector receives pointers
    // to rule types, which can be handed on to check() as the types served.
    return harness::outcome([&](GError **e) {
        return select_rule_types(list, out, e);
    });
}

// Type names and elements are matched by this namespace and not by the prefix that stands for it.
// Documents written out by hand therefore bind tt to it, and some bind ns1 to it as well, to show
// that both prefixes mean the same.
const char *kTT = "http://www.onvif.org/ver10/schema";

// Gives n copies of one point, so a line or polygon made from it has no extent, which the check
// accepts. The coordinates are text and not numbers, so that a row can pass "abc" or "NaN". The
// defaults lie within [-1,1].
std::string points(int n, const char *x = "0.1", const char *y = "-0.2")
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::string("<tt:Point x=\"") + x + "\" y=\"" + y + "\"/>";
    return s;
}

// The fragment uses the tt prefix without declaring it, so it is well-formed only inside a
// document that does. The same holds for field() and simple().
std::string segments(const std::string &pts)
{
    return "<tt:ElementItem Name=\"Segments\"><tt:Polyline>" + pts + "</tt:Polyline></tt:ElementItem>";
}

// A polygon needs three points where a polyline needs two: points(2) is accepted in segments() and
// refused here.
std::string field(const std::string &pts)
{
    return "<tt:ElementItem Name=\"Field\"><tt:Polygon>" + pts + "</tt:Polygon></tt:ElementItem>";
}

// Name and value go in unescaped. The undeclared entity row relies on that, since "&one;" has to
// reach the parser as a reference. A value with a quote or a "<" in it would break the document
// instead of testing the value.
std::string simple(const char *name, const char *value)
{
    return std::string("<tt:SimpleItem Name=\"") + name + "\" Value=\"" + value + "\"/>";
}

// The rule is named "r1" in each document made here, and the test of the parameters text compares
// against that name.
std::string create(const std::string &type, const std::string &params)
{
    return rule_doc("CreateRules", "r1", type, params);
}

// Each empty extension counts as one item of tt:Parameters and may be repeated, unlike a parameter
// of the line detector. That makes it possible to reach the bound on items without being refused
// for a duplicate.
std::string extensions(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "<tt:Extension/>";
    return s;
}

// One row of the accept and refuse tables. The label appears only in the message of a failed row,
// so it has to identify the row by itself.
struct test_case {
    const char *label;
    std::string document;
    bool accepted;
};

std::vector<const rule_type *> all_types()
{
    // The vector holds the addresses of the elements that all_rule_types() hands out. They stay
    // valid only as long as that container does, so the call must not come to return a temporary
    // copy.
    std::vector<const rule_type *> v;
    for (const rule_type &t : all_rule_types())
        v.push_back(&t);
    return v;
}

/* A motion region of those points, in the video source's pixels. */
std::string region_of(const std::string &pts)
{
    // The axt prefix is declared on the element itself, so the fragment needs only tt from the
    // document around it. Coordinates here are pixels, unlike those of segments() and field(),
    // which lie within [-1,1].
    return "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig "
           "xmlns:axt=\"http://www.onvif.org/ver20/analytics\" Armed=\"true\" Sensitivity=\"0.5\">"
           "<tt:Polygon>" +
           pts + "</tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>";
}

/* The whole frame of the default 1280 x 720 video source, as a client that
 * draws in the source's pixels writes it. */
const char *kFramePixels = "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"0\" y=\"719\"/>"
                           "<tt:Point x=\"1279\" y=\"719\"/><tt:Point x=\"1279\" y=\"0\"/>";

// Each bound is tried at its last accepted size and one past it where the table has both, such as
// 256 and 257 characters of a name. Exceeding a bound has its own error code, apart from the code
// for a document that is refused for what it says.
TEST(RuleDocument, OverABoundIsRefusedAsSuchAndQuotesAreCut)
{
    const rule_bounds bounds; // the defaults
    // All 65 points sit inside one extension, so tt:Parameters holds a single item and passes the
    // bound on items. Only the separate bound of 64 elements within an item can refuse it.
    const std::string extension = "<tt:Extension>" + points(65) + "</tt:Extension>";
    // The rows also fix the order of the checks. 4097 characters are no valid base64 length, yet
    // the expected code is the one for a bound, so the length is tested before the content. A type
    // of 300 characters is refused as not served and not as too long.
    struct {
        const char *label;
        std::string document;
        int code; // -1: accepted
        // A part of the message, searched for and not compared whole. The row for the long
        // document has 16385 blanks in its parameters alone, so the document is longer still and
        // the expected text gives no count of its bytes.
        const char *says;
    } cases[] = {
        {"name of 256 characters", rule_doc("CreateRules", std::string(256, 'n'), "tt:LineDetector", ""), -1, ""},
        {"name of 257 characters", rule_doc("CreateRules", std::string(257, 'n'), "tt:LineDetector", ""),
         SAMPLE_PROVIDER_ERROR_OVER_BOUND, "a rule name of 257 characters, over the bound (at most 256"},
        {"type of 300 characters, quoted cut", create("tt:" + std::string(297, 'T'), ""),
         SAMPLE_PROVIDER_ERROR_REFUSED, "TTT...' is not served here"},
        {"parameter name of 257 characters",
         create("tt:LineDetector", simple(std::string(257, 'p').c_str(), "1")), SAMPLE_PROVIDER_ERROR_OVER_BOUND,
         "a parameter name of 257 characters"},
        {"value of 4096 bytes",
         create("tt:CellMotionDetector", simple("ActiveCells", std::string(4096, 'A').c_str())), -1, ""},
        {"value of 4097 bytes",
         create("tt:CellMotionDetector", simple("ActiveCells", std::string(4097, 'A').c_str())),
         SAMPLE_PROVIDER_ERROR_OVER_BOUND, "is 4097 bytes, over the bound (at most 4096 bytes)"},
        {"64 items", create("tt:LineDetector", extensions(64)), -1, ""},
        {"65 items", create("tt:LineDetector", extensions(65)), SAMPLE_PROVIDER_ERROR_OVER_BOUND,
         "65 items in tt:Parameters, over the bound (at most 64 items)"},
        {"65 elements inside an item", create("tt:LineDetector", extension), SAMPLE_PROVIDER_ERROR_OVER_BOUND,
         "at most 64 elements"},
        {"document of 16385 bytes", create("tt:LineDetector", std::string(16385, ' ')),
         SAMPLE_PROVIDER_ERROR_OVER_BOUND, "bytes, over the bound (at most 16384 bytes)"},
        {"a long value quoted cut",
         create("tt:LineDetector", simple("Direction", std::string(4000, 'u').c_str())),
         SAMPLE_PROVIDER_ERROR_REFUSED, "uuu...' is not Left"},
    };
    std::vector<const rule_type *> served = all_types();
    for (const auto &c : cases) {
        rule_record r;
        GError *e = nullptr;
        // Called directly and not through check(), which would give the reason as text and lose
        // the code that tells an exceeded bound from other refusals.
        bool ok = check_rule_document(c.document, "CreateRules", served, &r, &e, bounds);
        // A code of -1 marks an accepted row, so this reads as "accepted exactly when no error
        // code is expected".
        EXPECT_EQ(ok, c.code < 0) << c.label;
        if (e) {
            EXPECT_EQ(e->code, c.code) << c.label << ": " << e->message;
            EXPECT_NE(std::string(e->message).find(c.says), std::string::npos) << c.label << ": " << e->message;
            // Holds for each refusal, whatever the input's length. The direction of 4000
            // characters is under the 4096 byte bound and so gets as far as being quoted; the
            // message stays under 400 only because the quote is cut to end in "...".
            EXPECT_LT(strlen(e->message), 400u) << c.label;
            // The error belongs to the caller once it is set, so each row has to free its own.
            g_error_free(e);
        }
    }
}

// Most rows differ from an accepted document in a single point, so that a refusal can be put down
// to that point. Accepted neighbours stand close to refused ones to show where the limit lies.
TEST(RuleDocument, AcceptsValidAndRefusesInvalidDocuments)
{
    // Four equal points at 100,200, inside the default 1280 x 720 frame. The same numbers would be
    // refused in a line or field, whose coordinates end at 1.
    const std::string region = region_of(points(4, "100", "200"));
    // Limits are inclusive: a region corner at 1280,720 is accepted, x of 1281 is refused, and so
    // is a negative x. A polyline passes with 2 or 3 points and fails with 1 or 17. Blanks around
    // a direction are ignored, so " Right " passes, but case counts, so "left" fails. A NUL byte
    // after the document is refused even with nothing behind it, which depends on the document
    // being passed with its length. Rows with a DOCTYPE are refused whether their entity is
    // internal or external.
    const test_case cases[] = {
        {"line detector", create("tt:LineDetector", segments(points(2))), true},
        {"field detector", create("tt:FieldDetector", field(points(3))), true},
        {"cell motion",
         create("tt:CellMotionDetector", simple("MinCount", "5") + simple("AlarmOnDelay", "100") +
                                             simple("AlarmOffDelay", "1000") + simple("ActiveCells", "zwA=")),
         true},
        {"motion region", create("tt:MotionRegionDetector", region), true},
        {"motion region over the whole frame, in pixels",
         create("tt:MotionRegionDetector", region_of(kFramePixels)), true},
        {"motion region corner at the frame's far edge",
         create("tt:MotionRegionDetector", region_of(points(3, "1280", "720"))), true},
        {"motion region past the frame's right edge",
         create("tt:MotionRegionDetector", region_of(points(3, "1281", "0"))), false},
        {"motion region in normalized coordinates",
         create("tt:MotionRegionDetector", region_of(points(3, "-0.5", "0.5"))), false},
        {"empty parameters", create("tt:LineDetector", ""), true},
        {"self-closed parameters",
         std::string("<CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"r1\" Type=\"tt:FieldDetector\"><tt:Parameters/></tt:Rule></CreateRules>",
         true},
        {"extra declarations, other prefix for the type",
         std::string("<CreateRules xmlns:tt=\"") + kTT + "\"><tt:Rule xmlns:ns1=\"" + kTT +
             "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" Name=\"r1\" Type=\"ns1:LineDetector\">"
             "<tt:Parameters>" +
             segments(points(3)) + "</tt:Parameters></tt:Rule></CreateRules>",
         true},
        {"not XML", "this is not <xml", false},
        {"a NUL after the document, then more",
         create("tt:FieldDetector", field(points(3))) + std::string(1, '\0') + "<tt:Parameters></tt:Parameters>",
         false},
        {"a NUL at the end", create("tt:FieldDetector", field(points(3))) + std::string(1, '\0'), false},
        {"undeclared prefix", create("tt:LineDetector", "<x:Foo/>"), false},
        {"undeclared attribute prefix", create("tt:LineDetector", "<tt:SimpleItem Name=\"a\" q:Value=\"1\"/>"),
         false},
        {"wrong root", rule_doc("ModifyRules", "r1", "tt:LineDetector", ""), false},
        {"root in a namespace",
         std::string("<x:CreateRules xmlns:x=\"urn:x\" xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"r1\" Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule></x:CreateRules>",
         false},
        {"two rules",
         std::string("<CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"a\" Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule>"
             "<tt:Rule Name=\"b\" Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule></CreateRules>",
         false},
        {"no rule", std::string("<CreateRules xmlns:tt=\"") + kTT + "\"/>", false},
        {"rule without name",
         std::string("<CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule></CreateRules>",
         false},
        {"unknown type", create("tt:TripwireDetector", ""), false},
        {"type prefix bound elsewhere",
         std::string("<CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule xmlns:v=\"urn:vendor\" Name=\"r1\" Type=\"v:LineDetector\">"
             "<tt:Parameters/></tt:Rule></CreateRules>",
         false},
        {"unbound type prefix", create("zz:LineDetector", ""), false},
        {"unknown parameter", create("tt:LineDetector", simple("Sensitivity", "1")), false},
        {"line direction left", create("tt:LineDetector", segments(points(2)) + simple("Direction", "Left")),
         true},
        {"line direction right, no segments", create("tt:LineDetector", simple("Direction", " Right ")), true},
        {"line direction any", create("tt:LineDetector", simple("Direction", "Any")), true},
        {"line direction unknown", create("tt:LineDetector", simple("Direction", "Up")), false},
        {"line direction lower case", create("tt:LineDetector", simple("Direction", "left")), false},
        {"line direction twice",
         create("tt:LineDetector", simple("Direction", "Left") + simple("Direction", "Any")), false},
        {"direction of another type", create("tt:FieldDetector", simple("Direction", "Left")), false},
        {"parameter of another type", create("tt:LineDetector", field(points(3))), false},
        {"simple item for an element parameter", create("tt:LineDetector", simple("Segments", "1")), false},
        {"parameter twice", create("tt:LineDetector", segments(points(2)) + segments(points(2))), false},
        {"point outside [-1,1]", create("tt:LineDetector", segments(points(2, "1.5"))), false},
        {"non-numeric point", create("tt:LineDetector", segments(points(2, "abc"))), false},
        {"NaN point", create("tt:LineDetector", segments(points(2, "NaN"))), false},
        {"point without y", create("tt:LineDetector", segments("<tt:Point x=\"0\"/><tt:Point x=\"0\" y=\"0\"/>")),
         false},
        {"polyline of one point", create("tt:LineDetector", segments(points(1))), false},
        {"polyline of 17 points", create("tt:LineDetector", segments(points(17))), false},
        {"polygon of two points", create("tt:FieldDetector", field(points(2))), false},
        {"polygon for a polyline",
         create("tt:LineDetector",
                "<tt:ElementItem Name=\"Segments\"><tt:Polygon>" + points(3) + "</tt:Polygon></tt:ElementItem>"),
         false},
        {"element item with two elements",
         create("tt:LineDetector", "<tt:ElementItem Name=\"Segments\"><tt:Polyline>" + points(2) +
                                       "</tt:Polyline><tt:Polyline>" + points(2) +
                                       "</tt:Polyline></tt:ElementItem>"),
         false},
        {"integer out of range", create("tt:CellMotionDetector", simple("MinCount", "0")), false},
        {"integer with trailing text", create("tt:CellMotionDetector", simple("AlarmOnDelay", "5ms")), false},
        {"simple item without value", create("tt:CellMotionDetector", "<tt:SimpleItem Name=\"MinCount\"/>"),
         false},
        {"bad base64", create("tt:CellMotionDetector", simple("ActiveCells", "zw=A")), false},
        {"sensitivity out of range",
         create("tt:MotionRegionDetector",
                "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig "
                "xmlns:axt=\"http://www.onvif.org/ver20/analytics\" Sensitivity=\"2\"/></tt:ElementItem>"),
         false},
        {"unknown element in tt:Parameters", create("tt:LineDetector", "<tt:Foo/>"), false},
        {"text in tt:Rule",
         std::string("<CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"r1\" Type=\"tt:LineDetector\">hello<tt:Parameters/></tt:Rule></CreateRules>",
         false},
        {"internal DTD with entity",
         std::string("<!DOCTYPE CreateRules [<!ENTITY x \"0.1\">]><CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"r1\" Type=\"tt:LineDetector\"><tt:Parameters>"
             "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"&x;\" y=\"0\"/>"
             "<tt:Point x=\"0\" y=\"0\"/></tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule></CreateRules>",
         false},
        {"external entity",
         std::string("<!DOCTYPE CreateRules SYSTEM \"file:///etc/passwd\"><CreateRules xmlns:tt=\"") + kTT +
             "\"><tt:Rule Name=\"r1\" Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule></CreateRules>",
         false},
        {"undeclared entity", create("tt:CellMotionDetector", simple("MinCount", "&one;")), false},
    };
    const std::vector<const rule_type *> served = all_types();
    for (const test_case &c : cases) {
        // A fresh record for each row, so nothing that an earlier document left in it can carry
        // over.
        rule_record r;
        std::string reason = check(c.document, "CreateRules", served, &r);
        // Compares only whether the document was accepted. The reason is printed but not checked,
        // so a new refused row should break one rule alone, or another check may be what refuses
        // it.
        EXPECT_EQ(reason.empty(), c.accepted) << c.label << ": " << reason;
    }
}

// The record keeps the inner text of tt:Parameters as it was written, with blanks and line breaks,
// while the type is brought to the tt prefix: "ns1:LineDetector" is stored as "tt:LineDetector"
// when ns1 is bound to the same namespace.
TEST(RuleDocument, ParametersTextIsWhatTheServiceCaches)
{
    const std::vector<const rule_type *> served = all_types();
    // What goes in, then the parameters and type expected in the record. An empty and a
    // self-closed tt:Parameters both give empty text.
    struct {
        std::string document;
        std::string parameters;
        std::string type;
    } cases[] = {
        {create("tt:LineDetector", "\n  " + segments(points(2)) + "  \n"), "\n  " + segments(points(2)) + "  \n",
         "tt:LineDetector"},
        {create("tt:FieldDetector", ""), "", "tt:FieldDetector"},
        {std::string("<CreateRules xmlns:tt=\"") + kTT + "\"><tt:Rule xmlns:ns1=\"" + kTT +
             "\" Name=\"r1\" Type=\"ns1:LineDetector\"><tt:Parameters/></tt:Rule></CreateRules>",
         "", "tt:LineDetector"},
        /* written with another prefix: the children come out namespace-complete */
        {std::string("<CreateRules xmlns:tt=\"") + kTT + "\"><tt:Rule xmlns:ns1=\"" + kTT +
             "\" Name=\"r1\" Type=\"tt:CellMotionDetector\"><ns1:Parameters><ns1:SimpleItem "
             "Name=\"MinCount\" Value=\"3\"/></ns1:Parameters></tt:Rule></CreateRules>",
         std::string("<ns1:SimpleItem xmlns:ns1=\"") + kTT + "\" Name=\"MinCount\" Value=\"3\"/>",
         "tt:CellMotionDetector"},
    };
    for (const auto &c : cases) {
        rule_record r;
        // A refused document leaves no record worth comparing, so this ends the whole test, later
        // rows included.
        ASSERT_EQ(check(c.document, "CreateRules", served, &r), "") << c.document;
        // Compared byte for byte. In the row with ns1 children, the declaration of ns1 stands on
        // tt:Rule, outside the text kept, so it has to be added to the child or the text would
        // have an unbound prefix.
        EXPECT_EQ(r.parameters, c.parameters);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.name, "r1");
    }
}

// The counting rule differs from the line detector in that Segments and ResetTime may be repeated.
// Direction, PassAllPolylines and the times have their own value checks.
TEST(RuleDocument, LineCountingParameters)
{
    auto counting = [](const std::string &params) {
        return create("tt:LineCounting", params);
    };
    // Nine polylines of two points each. Every one is valid by itself, and nine items are far
    // below the general bound of 64, so it is the limit on the number of polylines that refuses
    // them.
    std::string nine_lines;
    for (int i = 0; i < 9; i++)
        nine_lines += segments(points(2));
    // A report interval is zero or from one second to one day: PT0S, PT1S and P1D pass, while
    // PT0.5S and P1DT1S, one second over the 86400 of a day, fail. Months are refused, as they
    // have no fixed length, and so are units out of order. A reset time is a time of day with
    // seconds: 18:30:00.5 passes, 24:00:00 and a zone do not. Nine reset times are refused like
    // nine polylines.
    const test_case cases[] = {
        {"every parameter",
         counting(segments(points(2)) + simple("PassAllPolylines", "false") + simple("Direction", "Left") +
                  simple("ReportTimeInterval", "PT10S") + simple("ResetTime", "00:00:00")),
         true},
        {"two polylines, two reset times",
         counting(segments(points(2)) + segments(points(3)) + simple("PassAllPolylines", "true") +
                  simple("ResetTime", "06:00:00") + simple("ResetTime", "18:30:00.5")),
         true},
        {"nine polylines", counting(nine_lines), false},
        {"a report interval of a second", counting(simple("ReportTimeInterval", "PT1S")), true},
        {"a report interval of zero: every change", counting(simple("ReportTimeInterval", "PT0S")), true},
        {"a report interval of a day", counting(simple("ReportTimeInterval", "P1D")), true},
        {"a report interval in hours and minutes", counting(simple("ReportTimeInterval", "PT1H30M")), true},
        {"a report interval under a second", counting(simple("ReportTimeInterval", "PT0.5S")), false},
        {"a report interval over a day", counting(simple("ReportTimeInterval", "P1DT1S")), false},
        {"a report interval in months", counting(simple("ReportTimeInterval", "P1M")), false},
        {"a report interval of nothing", counting(simple("ReportTimeInterval", "PT")), false},
        {"a report interval with units out of order", counting(simple("ReportTimeInterval", "PT1S1M")), false},
        {"a report interval that is a number", counting(simple("ReportTimeInterval", "10")), false},
        {"a report interval given twice",
         counting(simple("ReportTimeInterval", "PT1S") + simple("ReportTimeInterval", "PT2S")), false},
        {"a reset time past midnight", counting(simple("ResetTime", "24:00:00")), false},
        {"a reset time with a zone", counting(simple("ResetTime", "08:00:00Z")), false},
        {"a reset time without seconds", counting(simple("ResetTime", "08:00")), false},
        {"nine reset times",
         counting(
             simple("ResetTime", "01:00:00") + simple("ResetTime", "02:00:00") + simple("ResetTime", "03:00:00") +
             simple("ResetTime", "04:00:00") + simple("ResetTime", "05:00:00") + simple("ResetTime", "06:00:00") +
             simple("ResetTime", "07:00:00") + simple("ResetTime", "08:00:00") + simple("ResetTime", "09:00:00")),
         false},
        {"pass all polylines not a boolean", counting(simple("PassAllPolylines", "yes")), false},
        {"a direction of the counting rule", counting(simple("Direction", "Up")), false},
    };
    const std::vector<const rule_type *> served = all_types();
    for (const test_case &c : cases) {
        rule_record r;
        std::string reason = check(c.document, "CreateRules", served, &r);
        // A row fails in either direction, when a valid document is refused or an invalid one gets
        // through; the reason is printed only to help find the cause.
        EXPECT_EQ(reason.empty(), c.accepted) << c.label << ": " << reason;
    }
}

// Covers the change from coordinates in [-1,1], with y pointing up, to pixels with the origin at
// the top left and y pointing down.
TEST(RuleDocument, StoredNormalizedRegionIsBroughtToTheSourcesPixels)
{
    // A size other than the default 1280 x 720, so a conversion that ignored the bounds passed in
    // would give other numbers.
    video_bounds bounds;
    bounds.width = 640;
    bounds.height = 480;
    // The fields are token, name, type and parameters. The fragment declares neither tt nor axt,
    // as it is only the inside of tt:Parameters, so the conversion has to work on text whose
    // prefixes are unbound.
    rule_record region{0, "r", "tt:MotionRegionDetector",
                       "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig Armed=\"true\"><tt:Polygon>"
                       "<tt:Point x=\"-1\" y=\"1\"/><tt:Point x=\"0.5\" y=\"-0.5\"/><tt:Point x=\"1\" y=\"-1\"/>"
                       "</tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>"};
    region_to_bounds(&region, bounds);
    // x becomes (x + 1) / 2 * 640 and y becomes (1 - y) / 2 * 480. The point 0.5,-0.5 gives 1.5 /
    // 2 * 640 = 480 and 1.5 / 2 * 480 = 360, and -1,1 is the top left corner 0,0. All the text
    // around the numbers has to stay as it is.
    EXPECT_EQ(region.parameters,
              "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig Armed=\"true\"><tt:Polygon>"
              "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"480\" y=\"360\"/><tt:Point x=\"640\" y=\"480\"/>"
              "</tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>");
    /* other rules stay as they were stored */
    rule_record line{0, "l", "tt:LineDetector", segments(points(2))};
    // Lines keep their normalized coordinates, so the type decides whether anything is converted.
    // Without that test 0.1,-0.2 would be turned into pixels and the line would be lost.
    region_to_bounds(&line, bounds);
    EXPECT_EQ(line.parameters, segments(points(2)));
}

TEST(RuleDocument, RefusesTypesNotServed)
{
    std::vector<const rule_type *> served;
    // An assertion, because with an empty list the refusal below would prove nothing.
    ASSERT_EQ(select_types("tt:FieldDetector", &served), "");
    rule_record r;
    // The same document is accepted in the table above, where all types are served, so only the
    // shorter list can be what refuses it here.
    EXPECT_NE(check(create("tt:LineDetector", ""), "CreateRules", served, &r), "");
    // The counterpart: the one type selected is still accepted.
    EXPECT_EQ(check(create("tt:FieldDetector", ""), "CreateRules", served, &r), "");
}

} // namespace
