/* Rule evaluation of the sample provider: its rules against the positions of
 * the objects in view (normalized coordinates), producing the rule events
 * the provider signals (docs/provider-dbus.md, RuleEvent).
 *
 * - tt:LineDetector: Crossed (a plain event, Data ObjectId) when an
 *   object's step crosses the rule's Segments polyline in a direction its
 *   Direction parameter allows (Left, Right or Any; Any when absent; see
 *   geometry.h for which way is left).
 * - tt:FieldDetector: property ObjectsInside per object (Key ObjectId, Data
 *   IsInside), Changed as the object enters and leaves the Field polygon.
 *   An object not seen before counts as outside.
 * - tt:LineCounting: property Counter (Data Count), the objects whose steps
 *   crossed one of its Segments polylines in an allowed Direction (each
 *   crossing counts; with PassAllPolylines an object counts once it has
 *   crossed every polyline since it last counted). Without
 *   ReportTimeInterval each change is reported at once, with it at most
 *   once an interval (evaluator_tick); the count goes back to 0 at each
 *   ResetTime (local time of day).
 * - tt:MotionRegionDetector: property Motion (Data State), true while an
 *   object is inside the MotionRegion polygon (the whole image without
 *   one) and the region is armed. The polygon is given in the pixels of
 *   the video source's Bounds (evaluator::bounds).
 * - tt:CellMotionDetector: property Motion (Data IsMotion), true while an
 *   object is inside an active cell (evaluation.h: CELL_COLUMNS x CELL_ROWS
 *   cells, ActiveCells the PackBits bitmap). MinCount, AlarmOnDelay and
 *   AlarmOffDelay are not evaluated.
 * The Motion and Counter properties are Initialized (false, 0) when a rule
 * appears and Deleted when it goes. */
#ifndef SAMPLE_EVALUATION_H
#define SAMPLE_EVALUATION_H

#include "geometry.h"
#include "rule_store.h"

#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr int CELL_COLUMNS = 22;
constexpr int CELL_ROWS = 18;

using event_items = std::vector<std::pair<std::string, std::string>>;

struct rule_event_out {
    int token = 0;
    std::string rule;
    std::string topic;     /* e.g. tns1:RuleEngine/LineDetector/Crossed */
    std::string operation; /* Initialized, Changed, Deleted, or "" */
    event_items source, key, data;
};

struct compiled_rule;

struct evaluator {
    std::vector<std::shared_ptr<compiled_rule>> rules; /* in the order the rules came */
    /* the same rules by (token, name) */
    std::map<std::pair<int, std::string>, std::shared_ptr<compiled_rule>> by_key;
    /* last position of each object, by (token, object id) */
    std::map<std::pair<int, std::string>, image_point> objects;
    /* the video source's Bounds, in which motion regions are given */
    video_bounds bounds;
    ~evaluator();
};

/* Takes the provider's current rule set: new rules start, changed rules
 * restart, removed rules end (with the events that implies). For start-up:
 * its cost is that of every rule held. */
void evaluator_set_rules(evaluator *ev, const std::vector<rule_record> &rules, std::vector<rule_event_out> *out);

/* One rule stored: a new rule starts; a changed rule of the same token and
 * name ends, then starts again; an unchanged one goes on. The cost does not
 * grow with the rules held. */
void evaluator_put_rule(evaluator *ev, const rule_record &rule, std::vector<rule_event_out> *out);

/* The named rules of a configuration deleted (names not held are ignored):
 * they end. */
void evaluator_delete_rules(evaluator *ev, int token, const std::vector<std::string> &names,
                            std::vector<rule_event_out> *out);

/* Moves an object of a configuration to p and evaluates the rules of that
 * configuration. */
void evaluator_move(evaluator *ev, int token, const std::string &object, image_point p,
                    std::vector<rule_event_out> *out);

/* The clock: reports the counts that changed once their report interval
 * has passed (now_us: monotonic microseconds) and resets them at their
 * reset times (local_second: seconds since local midnight). */
void evaluator_tick(evaluator *ev, gint64 now_us, double local_second, std::vector<rule_event_out> *out);

/* The current state of every property of the rules (Motion per motion
 * rule, ObjectsInside per field rule and object seen), as Initialized
 * events. */
void evaluator_properties(const evaluator &ev, std::vector<rule_event_out> *out);

#endif
