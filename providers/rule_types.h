/* The rule types the sample provider serves: what it publishes for each one
 * (description, options) and how it checks a rule's parameters. */
#ifndef SAMPLE_RULE_TYPES_H
#define SAMPLE_RULE_TYPES_H

#include "geometry.h"
#include "onvif_names.h"

#include <glib.h>

#include <string>
#include <vector>

#define ONVIF_RULES_NS "http://www.onvif.org/ver20/analytics"

enum class param_kind {
    INTEGER,       /* SimpleItem, decimal integer in [min, max] */
    BASE64,        /* SimpleItem, base64 text of at most max characters */
    POLYLINE,      /* ElementItem holding a tt:Polyline of min..max tt:Point */
    POLYGON,       /* ElementItem holding a tt:Polygon of min..max tt:Point */
    MOTION_REGION, /* ElementItem holding an axt:MotionRegionConfig */
    DIRECTION,     /* SimpleItem, one of Left, Right, Any (tt:Direction) */
    BOOLEAN,       /* SimpleItem, xs:boolean */
    DURATION,      /* SimpleItem, xs:duration of days, hours, minutes and
                      seconds: zero, or min..max seconds */
    TIME_OF_DAY,   /* SimpleItem, xs:time without a zone (local time) */
};

struct param_def {
    const char *name;
    param_kind kind;
    long min;
    long max;
    /* How many items of this name one rule may hold. */
    long max_count = 1;
};

/* Whether a parameter of that kind is a tt:SimpleItem (else a
 * tt:ElementItem). */
bool is_simple_kind(param_kind kind);

struct rule_type {
    const char *type;         /* QName text, always with the tt prefix */
    const char *local_name;   /* the type's local name in the ONVIF schema namespace */
    const char *description;  /* a whole tt:RuleDescription element, without
                                 maxInstances (see rule_description) */
    const char *options;      /* one element, or "" when the type has none */
    const char *options_name; /* the parameter the options apply to, or "" */
    const char *options_type; /* QName of the options element, or "" */
    std::vector<param_def> params;
};

/* The description the provider publishes for a rule type: its description
 * with maxInstances, the most rules of that type one configuration may
 * hold. */
std::string rule_description(const rule_type &type, size_t max_instances);

/* The options the provider publishes for a rule type: its options, and for
 * motion regions the coordinate space their polygons are given in (the
 * video source's Bounds, as a tt:IntRectangleRange of one value each). */
std::string rule_options(const rule_type &type, const video_bounds &bounds);

/* Every rule type this provider knows, in a fixed order. */
const std::vector<rule_type> &all_rule_types();

/* The rule type of that QName text ("tt:LineDetector"), or null. */
const rule_type *find_rule_type(const std::string &type);

/* Parses a comma-separated list of rule type texts into *out, or fails
 * (SAMPLE_PROVIDER_ERROR_REFUSED) with the reason the list is refused. */
bool select_rule_types(const std::string &list, std::vector<const rule_type *> *out, GError **error);

#endif
