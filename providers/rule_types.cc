/* The sample provider's rule types (rule_types.h): their descriptions,
 * options and parameter checks. */
#include "rule_types.h"

#include "provider_error.h"

#include <glib.h>

#include <cstring>

namespace {

// Opens a rule description and leaves it unclosed, so each table entry ends with its own closing
// tag. The pieces are joined as adjacent string literals, so the argument has to be a literal too.
// rule_description() looks for the exact start of this text, element name and one space, when it
// adds an attribute.
#define DESC_OPEN(type)                                 \
    "<tt:RuleDescription xmlns:tt=\"" TT_NAMESPACE "\"" \
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""    \
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" Name=\"" type "\">"
// The same opening with the axt prefix bound as well, needed where a parameter's Type attribute
// names an axt type, since a prefix inside an attribute value has to be declared in the text too.
#define DESC_OPEN_AXT(type)                             \
    "<tt:RuleDescription xmlns:tt=\"" TT_NAMESPACE "\"" \
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""    \
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\"" \
    " xmlns:axt=\"" ONVIF_RULES_NS "\" Name=\"" type "\">"
#define SOURCE_TOKENS                                                     \
    "<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\""    \
    " Type=\"tt:ReferenceToken\"/>"                                       \
    "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\"" \
    " Type=\"tt:ReferenceToken\"/>"                                       \
    "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/>"

/* The message source of a motion region: the video source and the rule. */
#define REGION_SOURCE                                                             \
    "<tt:SimpleItemDescription Name=\"VideoSource\" Type=\"tt:ReferenceToken\"/>" \
    "<tt:SimpleItemDescription Name=\"RuleName\" Type=\"xs:string\"/>"

// The published limits repeat this number as a plain 16, in the POINT_RANGE uses and in
// PolygonLimits of the motion region options. Change them together, or the options will advertise
// another limit than the one in the parameter table.
constexpr long MAX_POINTS = 16;
/* A counting rule: its polylines, its reset times a day, and the range of
 * its report interval (a day at most, a second at least: zero reports
 * every change as it happens). */
constexpr long MAX_COUNTING_LINES = 8;
constexpr long MAX_RESET_TIMES = 8;
constexpr long MIN_REPORT_SECONDS = 1;
// 86400 seconds; both report bounds are in seconds, though the parameter itself is an xs:duration.
constexpr long MAX_REPORT_SECONDS = 24 * 60 * 60;

// The arguments are turned into text as they are written, without macro expansion: 2 and 16 work,
// but MAX_POINTS would put its own name into the XML. The tt prefix is declared here so that the
// fragment can be parsed by itself.
#define POINT_RANGE(min, max) \
    "<tt:IntRange xmlns:tt=\"" TT_NAMESPACE "\"><tt:Min>" #min "</tt:Min><tt:Max>" #max "</tt:Max></tt:IntRange>"

// One rule type per block, each text laid out as the XML it spells.
// clang-format off
const std::vector<rule_type> types = {
    {"tt:LineDetector", "LineDetector",
     DESC_OPEN("tt:LineDetector")
     "<tt:Parameters>"
     "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
     "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"false\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"ObjectId\" Type=\"tt:StringList\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/LineDetector/Crossed</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     POINT_RANGE(2, 16), "Segments", "tt:IntRange",
     {{"Segments", param_kind::POLYLINE, 2, MAX_POINTS}, {"Direction", param_kind::DIRECTION, 0, 0}}},

    {"tt:FieldDetector", "FieldDetector",
     DESC_OPEN("tt:FieldDetector")
     "<tt:Parameters>"
     "<tt:ElementItemDescription Name=\"Field\" Type=\"tt:Polygon\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Key><tt:SimpleItemDescription Name=\"ObjectId\" Type=\"tt:StringList\"/></tt:Key>"
     "<tt:Data><tt:SimpleItemDescription Name=\"IsInside\" Type=\"xs:boolean\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/FieldDetector/ObjectsInside</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     POINT_RANGE(3, 16), "Field", "tt:IntRange",
     {{"Field", param_kind::POLYGON, 3, MAX_POINTS}}},

    {"tt:CellMotionDetector", "CellMotionDetector",
     DESC_OPEN("tt:CellMotionDetector")
     "<tt:Parameters>"
     "<tt:SimpleItemDescription Name=\"MinCount\" Type=\"xs:integer\"/>"
     "<tt:SimpleItemDescription Name=\"AlarmOnDelay\" Type=\"xs:integer\"/>"
     "<tt:SimpleItemDescription Name=\"AlarmOffDelay\" Type=\"xs:integer\"/>"
     "<tt:SimpleItemDescription Name=\"ActiveCells\" Type=\"xs:base64Binary\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"IsMotion\" Type=\"xs:boolean\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/CellMotionDetector/Motion</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     "", "", "",
     {{"MinCount", param_kind::INTEGER, 1, 65535},
      {"AlarmOnDelay", param_kind::INTEGER, 0, 600000},
      {"AlarmOffDelay", param_kind::INTEGER, 0, 600000},
      {"ActiveCells", param_kind::BASE64, 0, 16384}}},

    {"tt:MotionRegionDetector", "MotionRegionDetector",
     DESC_OPEN_AXT("tt:MotionRegionDetector")
     "<tt:Parameters>"
     "<tt:ElementItemDescription Name=\"MotionRegion\" Type=\"axt:MotionRegionConfig\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source>" REGION_SOURCE "</tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"State\" Type=\"xs:boolean\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/MotionRegionDetector/Motion</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     "<axt:MotionRegionConfigOptions xmlns:axt=\"" ONVIF_RULES_NS "\""
     " xmlns:tt=\"" TT_NAMESPACE "\" PTZPresetMotionSupport=\"false\">"
     "<axt:DisarmSupport>true</axt:DisarmSupport>"
     "<axt:PolygonSupport>true</axt:PolygonSupport>"
     "<axt:PolygonLimits><tt:Min>3</tt:Min><tt:Max>16</tt:Max></axt:PolygonLimits>"
     "<axt:SingleSensitivitySupport>false</axt:SingleSensitivitySupport>"
     "<axt:RuleNotification>true</axt:RuleNotification>"
     "</axt:MotionRegionConfigOptions>",
     "MotionRegion", "axt:MotionRegionConfigOptions",
     {{"MotionRegion", param_kind::MOTION_REGION, 3, MAX_POINTS}}},

    {"tt:LineCounting", "LineCounting",
     DESC_OPEN("tt:LineCounting")
     "<tt:Parameters>"
     "<tt:SimpleItemDescription Name=\"ReportTimeInterval\" Type=\"xs:duration\"/>"
     "<tt:SimpleItemDescription Name=\"ResetTime\" Type=\"xs:time\"/>"
     "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
     "<tt:SimpleItemDescription Name=\"PassAllPolylines\" Type=\"xs:boolean\"/>"
     "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"Count\" Type=\"xs:int\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/CountAggregation/Counter</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     POINT_RANGE(2, 16), "Segments", "tt:IntRange",
     {{"Segments", param_kind::POLYLINE, 2, MAX_POINTS, MAX_COUNTING_LINES},
      {"PassAllPolylines", param_kind::BOOLEAN, 0, 0},
      {"Direction", param_kind::DIRECTION, 0, 0},
      {"ReportTimeInterval", param_kind::DURATION, MIN_REPORT_SECONDS, MAX_REPORT_SECONDS},
      {"ResetTime", param_kind::TIME_OF_DAY, 0, 0, MAX_RESET_TIMES}}},
};
// clang-format on

} // namespace

// Works on a copy of the table's text, so the limit can differ from call to call. With
// max_instances 4 the element starts with maxInstances="4", followed by its namespace
// declarations.
std::string rule_description(const rule_type &type, size_t max_instances)
{
    // The trailing space belongs to the match: the new attribute goes in right after it and brings
    // its own space to stay apart from the next one.
    static const std::string open = "<tt:RuleDescription ";
    std::string text = type.description;
    if (text.compare(0, open.size(), open) == 0)
        text.insert(open.size(), "maxInstances=\"" + std::to_string(max_instances) + "\" ");
    return text;
}

// Only the motion region options depend on the video; the other types get their table text
// unchanged, which is empty for tt:CellMotionDetector.
std::string rule_options(const rule_type &type, const video_bounds &bounds)
{
    std::string text = type.options;
    if (strcmp(type.type, "tt:MotionRegionDetector") != 0)
        return text;
    static const std::string close = "</axt:MotionRegionConfigOptions>";
    size_t at = text.rfind(close);
    // Inserting at npos would throw std::out_of_range, so a text without the closing tag is
    // returned as it is.
    if (at == std::string::npos)
        return text;
    // Minimum and maximum are the same number, so each range admits a single value: a width of
    // 1920 gives Min 1920 and Max 1920.
    auto range = [](const char *name, int v) {
        std::string n = std::to_string(v);
        return std::string("<tt:") + name + "><tt:Min>" + n + "</tt:Min><tt:Max>" + n + "</tt:Max></tt:" + name +
               ">";
    };
    // Goes in as the last child of the options element, whose start tag already binds the tt
    // prefix used here.
    text.insert(at, "<tt:IntRectangleRange>" + range("XRange", bounds.x) + range("YRange", bounds.y) +
                        range("WidthRange", bounds.width) + range("HeightRange", bounds.height) +
                        "</tt:IntRectangleRange>");
    return text;
}

// Tells parameters described as SimpleItemDescription in the table from those described as
// ElementItemDescription, which are the three kinds listed here.
bool is_simple_kind(param_kind kind)
{
    switch (kind) {
    case param_kind::POLYLINE:
    case param_kind::POLYGON:
    case param_kind::MOTION_REGION:
        return false;
    // A kind added later counts as simple until it is listed above, and the default keeps the
    // compiler from warning about it.
    default:
        return true;
    }
}

// The table is filled during static initialisation, so don't call this from a static initialiser
// in another source file. It is const afterwards, and pointers to its entries stay good while the
// program runs.
const std::vector<rule_type> &all_rule_types()
{
    return types;
}

// Exact, case-sensitive match with the prefix: "tt:LineDetector" is found, "LineDetector" gives
// null.
const rule_type *find_rule_type(const std::string &type)
{
    for (const rule_type &t : types)
        if (type == t.type)
            return &t;
    return nullptr;
}

// Keeps the order of first mention: "tt:FieldDetector, tt:LineDetector,tt:FieldDetector" gives two
// entries, field first. On failure *out may still hold the types accepted before the unknown one.
bool select_rule_types(const std::string &list, std::vector<const rule_type *> *out, GError **error)
{
    out->clear();
    // An empty list splits into no parts and ends at "no rule type given". An empty part, as after
    // a trailing comma, is refused as an unknown type.
    gchar **parts = g_strsplit(list.c_str(), ",", -1);
    std::string problem;
    for (gchar **p = parts; *p; p++) {
        // Trims in place, so the pointer stays the one g_strfreev() has to free.
        g_strstrip(*p);
        const rule_type *t = find_rule_type(*p);
        if (!t) {
            problem = std::string("unknown rule type '") + *p + "'";
            // Leaves the loop instead of returning, so that the parts are freed below; problem
            // holds its own copy of the name.
            break;
        }
        // Comparing pointers is enough, as find_rule_type() returns the same table entry for the
        // same name.
        bool dup = false;
        for (const rule_type *have : *out)
            dup = dup || have == t;
        if (!dup)
            out->push_back(t);
    }
    g_strfreev(parts);
    if (problem.empty() && out->empty())
        problem = "no rule type given";
    if (problem.empty())
        return true;
    // The message goes through "%s" because it can contain text from the list, where a percent
    // sign would be read as a format.
    g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_REFUSED, "%s", problem.c_str());
    return false;
}
