/* The rule types the sample provider serves: what it publishes for each one
 * (description, options) and how it checks a rule's parameters. */
#ifndef SAMPLE_RULE_TYPES_H
#define SAMPLE_RULE_TYPES_H

#include <glib.h>

#include <string>
#include <vector>

#define ONVIF_SCHEMA_NS "http://www.onvif.org/ver10/schema"
#define ONVIF_RULES_NS "http://www.onvif.org/ver20/analytics"

enum class param_kind {
    INTEGER,       /* SimpleItem, decimal integer in [min, max] */
    BASE64,        /* SimpleItem, base64 text of at most max characters */
    POLYLINE,      /* ElementItem holding a tt:Polyline of min..max tt:Point */
    POLYGON,       /* ElementItem holding a tt:Polygon of min..max tt:Point */
    MOTION_REGION, /* ElementItem holding an axt:MotionRegionConfig */
    DIRECTION,     /* SimpleItem, one of Left, Right, Any (tt:Direction) */
};

struct param_def {
    const char *name;
    param_kind kind;
    long min;
    long max;
};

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

/* Every rule type this provider knows, in a fixed order. */
const std::vector<rule_type> &all_rule_types();

/* The rule type of that QName text ("tt:LineDetector"), or null. */
const rule_type *find_rule_type(const std::string &type);

/* Parses a comma-separated list of rule type texts into *out, or fails
 * (SAMPLE_PROVIDER_ERROR_REFUSED) with the reason the list is refused. */
bool select_rule_types(const std::string &list, std::vector<const rule_type *> *out, GError **error);

#endif
