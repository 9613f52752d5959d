#include "rule_types.h"

#include <glib.h>

#include <cstring>

namespace {

#define DESC_OPEN(type)                                                                   \
    "<tt:RuleDescription xmlns:tt=\"" ONVIF_SCHEMA_NS "\""                                \
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""                                      \
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" Name=\"" type "\">"
#define DESC_OPEN_AXT(type)                                                               \
    "<tt:RuleDescription xmlns:tt=\"" ONVIF_SCHEMA_NS "\""                                \
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""                                      \
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""                                   \
    " xmlns:axt=\"" ONVIF_RULES_NS "\" Name=\"" type "\">"
#define SOURCE_TOKENS                                                                     \
    "<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\""                    \
    " Type=\"tt:ReferenceToken\"/>"                                                        \
    "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\""                 \
    " Type=\"tt:ReferenceToken\"/>"                                                        \
    "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/>"

/* The message source of a motion region: the video source and the rule. */
#define REGION_SOURCE                                                                     \
    "<tt:SimpleItemDescription Name=\"VideoSource\" Type=\"tt:ReferenceToken\"/>"        \
    "<tt:SimpleItemDescription Name=\"RuleName\" Type=\"xs:string\"/>"

constexpr long kMaxPoints = 16;

#define POINT_RANGE(min, max)                                                             \
    "<tt:IntRange xmlns:tt=\"" ONVIF_SCHEMA_NS "\"><tt:Min>" #min "</tt:Min><tt:Max>" #max \
    "</tt:Max></tt:IntRange>"

// One rule type per block, each text laid out as the XML it spells.
// clang-format off
const std::vector<RuleType> types = {
    {"tt:LineDetector", "LineDetector",
     DESC_OPEN("tt:LineDetector")
     "<tt:Parameters>"
     "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
     "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"false\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"ObjectId\" Type=\"tt:ObjectRefToken\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/LineDetector/Crossed</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     POINT_RANGE(2, 16), "Segments", "tt:IntRange",
     {{"Segments", ParamKind::Polyline, 2, kMaxPoints}, {"Direction", ParamKind::Direction, 0, 0}}},

    {"tt:FieldDetector", "FieldDetector",
     DESC_OPEN("tt:FieldDetector")
     "<tt:Parameters>"
     "<tt:ElementItemDescription Name=\"Field\" Type=\"tt:Polygon\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source>" SOURCE_TOKENS "</tt:Source>"
     "<tt:Key><tt:SimpleItemDescription Name=\"ObjectId\" Type=\"tt:ObjectRefToken\"/></tt:Key>"
     "<tt:Data><tt:SimpleItemDescription Name=\"IsInside\" Type=\"xs:boolean\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/FieldDetector/ObjectsInside</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     POINT_RANGE(3, 16), "Field", "tt:IntRange",
     {{"Field", ParamKind::Polygon, 3, kMaxPoints}}},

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
     {{"MinCount", ParamKind::Integer, 1, 65535},
      {"AlarmOnDelay", ParamKind::Integer, 0, 600000},
      {"AlarmOffDelay", ParamKind::Integer, 0, 600000},
      {"ActiveCells", ParamKind::Base64, 0, 16384}}},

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
     " xmlns:tt=\"" ONVIF_SCHEMA_NS "\" PTZPresetMotionSupport=\"false\">"
     "<axt:DisarmSupport>true</axt:DisarmSupport>"
     "<axt:PolygonSupport>true</axt:PolygonSupport>"
     "<axt:PolygonLimits><tt:Min>3</tt:Min><tt:Max>16</tt:Max></axt:PolygonLimits>"
     "<axt:SingleSensitivitySupport>false</axt:SingleSensitivitySupport>"
     "<axt:RuleNotification>true</axt:RuleNotification>"
     "</axt:MotionRegionConfigOptions>",
     "MotionRegion", "axt:MotionRegionConfigOptions",
     {{"MotionRegion", ParamKind::MotionRegion, 3, kMaxPoints}}},
};
// clang-format on

} // namespace

std::string rule_description(const RuleType &type, size_t max_instances)
{
    static const std::string open = "<tt:RuleDescription ";
    std::string text = type.description;
    if (text.compare(0, open.size(), open) == 0)
        text.insert(open.size(), "maxInstances=\"" + std::to_string(max_instances) + "\" ");
    return text;
}

const std::vector<RuleType> &all_rule_types()
{
    return types;
}

const RuleType *find_rule_type(const std::string &type)
{
    for (const RuleType &t : types)
        if (type == t.type)
            return &t;
    return nullptr;
}

std::string select_rule_types(const std::string &list, std::vector<const RuleType *> *out)
{
    out->clear();
    gchar **parts = g_strsplit(list.c_str(), ",", -1);
    std::string error;
    for (gchar **p = parts; *p; p++) {
        g_strstrip(*p);
        const RuleType *t = find_rule_type(*p);
        if (!t) {
            error = std::string("unknown rule type '") + *p + "'";
            break;
        }
        bool dup = false;
        for (const RuleType *have : *out)
            dup = dup || have == t;
        if (!dup)
            out->push_back(t);
    }
    g_strfreev(parts);
    if (error.empty() && out->empty())
        error = "no rule type given";
    return error;
}
