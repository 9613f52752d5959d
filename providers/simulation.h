/* The sample provider's rule evaluation on the bus: it signals the events of
 * its rules (RuleEvent), takes object positions from MoveObject (only with
 * --simulate or --scene) and plays a looping scene (--scene FILE). */
#ifndef SAMPLE_SIMULATION_H
#define SAMPLE_SIMULATION_H

#include "evaluation.h"
#include "rule_store.h"

#include <gio/gio.h>

#include <string>
#include <vector>

/* One object of a scene: it goes round its closed path (the points in
 * order, then back to the first) once every `seconds`, at constant speed. */
struct scene_object {
    int token = 0;
    std::string id;
    double seconds = 1;
    std::vector<image_point> path;
};

/* Reads a scene: lines "object TOKEN ID SECONDS X,Y X,Y ..." (at least two
 * points, coordinates in [-1, 1], SECONDS > 0); '#' starts a comment.
 * Fails (SAMPLE_PROVIDER_ERROR_REFUSED) with what is wrong (and the line
 * number). */
bool parse_scene(const std::string &text, std::vector<scene_object> *out, GError **error);

/* Where an object of a scene is `t` seconds after the scene started. */
image_point scene_position(const scene_object &o, double t);

/* Starts evaluating on the connection, with motion regions in `bounds`.
 * Objects move by MoveObject when `movable` (the simulation interface is
 * then exported), and by the scene when it has objects; a clock reports
 * and resets the counting rules' counts. Fails when the interface cannot be
 * exported. */
bool simulation_start(GDBusConnection *conn, const char *path, bool movable, std::vector<scene_object> scene,
                      const std::vector<rule_record> &rules, const video_bounds &bounds, GError **error);

/* A rule was stored (created or modified). */
void simulation_rule_stored(const rule_record &rule);

/* Rules of a configuration were deleted (names not held are ignored). */
void simulation_rules_deleted(int token, const std::vector<std::string> &names);

/* The answer of ListProperties: every current property state, as
 * a(issxsa(ss)a(ss)a(ss)) in the order of the RuleEvent arguments. */
GVariant *simulation_properties(void);

/* The answer of ListObjects: the objects of configuration `token` where
 * they were last evaluated, as (a(sdd)) (id, x, y), at most
 * SIMULATION_MAX_LISTED of them; none without a simulation. */
constexpr size_t SIMULATION_MAX_LISTED = 64;
GVariant *simulation_objects(int token);

void simulation_stop(void);

#endif
