/* The sample provider's geometry, rule evaluation and scenes. */
#include "evaluation.h"
#include "simulation.h"

#include "outcome.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

/* A scene read from text, as "" or what is wrong with it. */
std::string scene_of(const std::string &text, std::vector<scene_object> *out)
{
    // The parsed objects come back through out as a side effect, so a caller compares the returned
    // text with "" and then reads its vector. A failure's text is the parser's own message, which
    // a failed comparison prints.
    return harness::outcome([&](GError **e) {
        return parse_scene(text, out, e);
    });
}

// Gives a crossing as text, so that a failed comparison prints words where an enum class would
// print raw bytes. Whatever is neither NONE nor TO_LEFT reads "ToRight".
const char *name(crossing c)
{
    return c == crossing::NONE ? "None" : c == crossing::TO_LEFT ? "ToLeft" : "ToRight";
}

TEST(Geometry, SegmentCrossingWithDirection)
{
    /* The segment runs up the centre line: (0,-0.5) -> (0,0.5); its left is x < 0. */
    const image_point a{0, -0.5}, b{0, 0.5};
    // Each row moves a point from p to q against the fixed segment a to b. Both ends of the move
    // must lie strictly off the line, on opposite sides, while the segment's own end point still
    // counts: passing at y = 0.5 crosses, passing at y = 0.6 does not.
    struct test_case {
        const char *what;
        image_point p, q;
        crossing want;
    } cases[] = {
        {"right to left", {0.5, 0}, {-0.5, 0}, crossing::TO_LEFT},
        {"left to right", {-0.5, 0.1}, {0.5, 0.1}, crossing::TO_RIGHT},
        {"slanted over", {-0.2, -0.4}, {0.2, 0.4}, crossing::TO_RIGHT},
        {"through the end point", {-0.5, 0.5}, {0.5, 0.5}, crossing::TO_RIGHT},
        {"past the end", {-0.5, 0.6}, {0.5, 0.6}, crossing::NONE},
        {"stays on one side", {0.1, 0}, {0.9, 0.3}, crossing::NONE},
        {"ends on the line", {0.5, 0}, {0, 0}, crossing::NONE},
        {"starts on the line", {0, 0}, {-0.5, 0}, crossing::NONE},
        {"along the line", {0, -0.4}, {0, 0.4}, crossing::NONE},
        {"collinear beyond", {0, 0.6}, {0, 0.9}, crossing::NONE},
        {"no move", {0.3, 0}, {0.3, 0}, crossing::NONE},
    };
    for (const test_case &c : cases)
        EXPECT_STREQ(name(segment_crossing(a, b, c.p, c.q)), name(c.want)) << c.what;
    // With both ends equal the segment has no direction, so it has no left or right to report,
    // even for a move straight through the point.
    EXPECT_EQ(segment_crossing(a, a, {-1, 0}, {1, 0}), crossing::NONE) << "a segment of no length";

    // Two legs, one running right along y = 0 and one running up x = 0. Left is judged for the leg
    // that is crossed: above the first leg, and towards negative x for the second.
    const std::vector<image_point> bent = {{-1, 0}, {0, 0}, {0, 1}};
    EXPECT_EQ(polyline_crossing(bent, {-0.5, -0.5}, {-0.5, 0.5}), crossing::TO_LEFT);
    EXPECT_EQ(polyline_crossing(bent, {0.5, 0.5}, {-0.5, 0.5}), crossing::TO_LEFT);
    // This move stays below the first leg and to the right of the second, so neither leg is met.
    EXPECT_EQ(polyline_crossing(bent, {0.5, -0.5}, {0.9, -0.9}), crossing::NONE);
    EXPECT_TRUE(on_polyline(bent, {0, 0.5}));
    // The first vertex belongs to the polyline as much as a point in the middle of a leg does.
    EXPECT_TRUE(on_polyline(bent, {-1, 0}));
    EXPECT_FALSE(on_polyline(bent, {0.1, 0.5}));
}

TEST(Geometry, PointInPolygon)
{
    const std::vector<image_point> square = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
    /* A U open at the top: the notch between the arms is outside. */
    const std::vector<image_point> u = {{-0.6, -0.6}, {0.6, -0.6},  {0.6, 0.6},  {0.2, 0.6},
                                        {0.2, -0.2},  {-0.2, -0.2}, {-0.2, 0.6}, {-0.6, 0.6}};
    // The rows point at the two shapes so that both share one table. Points on an edge or vertex
    // count as inside. Points level with a vertex are the delicate ones: two edges meet there, and
    // a ray test that counted both or neither would flip the answer.
    struct test_case {
        const char *what;
        const std::vector<image_point> *poly;
        image_point p;
        bool inside;
    } cases[] = {
        {"centre", &square, {0, 0}, true},
        {"outside", &square, {0.7, 0}, false},
        {"on an edge", &square, {0.5, 0.1}, true},
        {"on a vertex", &square, {-0.5, 0.5}, true},
        {"level with a vertex, outside", &square, {-0.9, 0.5}, false},
        {"level with the bottom, outside", &square, {0.9, -0.5}, false},
        {"concave: in the notch", &u, {0, 0.3}, false},
        {"concave: in an arm", &u, {-0.4, 0.3}, true},
        {"concave: in the base", &u, {0, -0.4}, true},
        {"concave: ray through two inner vertices", &u, {-0.4, -0.2}, true},
        {"concave: on the notch's floor", &u, {0, -0.2}, true},
        {"concave: above the arms", &u, {0, 0.7}, false},
    };
    for (const test_case &c : cases)
        EXPECT_EQ(point_in_polygon(*c.poly, c.p), c.inside) << c.what;
    // The tested point lies exactly between the two given points, so a test for lying on an edge
    // would accept it. The refusal of fewer than three points has to win.
    EXPECT_FALSE(point_in_polygon({{0, 0}, {1, 1}}, {0.5, 0.5})) << "two points are no polygon";
}

TEST(Geometry, CellsAndActiveCells)
{
    // Cells are numbered row by row from the top left, while y grows upwards, so (-1, 1) is cell
    // 0. The far corner (1, -1) still belongs to the last cell, 22 * 18 - 1 = 395, although plain
    // scaling would give column 22 and row 18.
    EXPECT_EQ(cell_of({-1, 1}, 22, 18), 0);
    EXPECT_EQ(cell_of({1, -1}, 22, 18), 22 * 18 - 1);
    EXPECT_EQ(cell_of({0, 0}, 22, 18), 9 * 22 + 11) << "a border belongs to the cell right and below";
    // x = -0.99 is 0.11 cells from the left, so column 0. y = -0.99 is 17.91 cells from the top,
    // so row 17. The index is 17 * 22 + 0 = 374.
    EXPECT_EQ(cell_of({-0.99, -0.99}, 22, 18), 17 * 22);
    // A point outside the range -1 to 1 has no cell, and -1 says so; a caller must check for it
    // before using the result as an index.
    EXPECT_EQ(cell_of({1.01, 0}, 22, 18), -1);

    // One vector serves all the calls, so each successful decode has to replace both its size and
    // its content: it goes from 16 cells to 396 below, and the comparisons include the length.
    std::vector<bool> cells;
    ASSERT_TRUE(decode_active_cells("", 4, 4, &cells));
    EXPECT_EQ(cells, std::vector<bool>(16, true)) << "no bitmap: every cell";
    ASSERT_TRUE(decode_active_cells("AIA=", 4, 4, &cells)); /* literal run: 0x80 */
    // The single byte 0x80 has only its highest bit set, and that bit is cell 0: bits are taken
    // from the highest down. The byte covers cells 0 to 7, so cell 15 has no bit of its own.
    EXPECT_TRUE(cells[0]);
    EXPECT_FALSE(cells[1]);
    EXPECT_FALSE(cells[15]) << "cells past the bitmap are inactive";
    ASSERT_TRUE(decode_active_cells("//8=", 4, 4, &cells)); /* repeat run: 2 x 0xff */
    EXPECT_EQ(cells, std::vector<bool>(16, true));
    ASSERT_TRUE(decode_active_cells("zwA=", 22, 18, &cells)); /* 50 x 0x00 */
    // 50 zero bytes are 400 bits for 396 cells; the 4 bits left over are padding and do not make
    // the bitmap invalid.
    EXPECT_EQ(cells, std::vector<bool>(22 * 18, false));
    EXPECT_FALSE(decode_active_cells("BQE=", 4, 4, &cells)) << "a literal run longer than the data";
    EXPECT_FALSE(decode_active_cells("!!", 4, 4, &cells)) << "not base64";
}

// Parameters of a field rule: the square from -0.5 to 0.5 on both axes, in the normalized
// coordinates that object positions use too.
const char kSquare[] =
    "<tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"-0.5\" y=\"-0.5\"/>"
    "<tt:Point x=\"0.5\" y=\"-0.5\"/><tt:Point x=\"0.5\" y=\"0.5\"/><tt:Point x=\"-0.5\" y=\"0.5\"/>"
    "</tt:Polygon></tt:ElementItem>";

// Parameters of a line rule along x = 0, drawn upwards so that its left is negative x. A null
// direction leaves the Direction item out altogether, which makes the rule report crossings both
// ways.
std::string line(const char *direction)
{
    std::string s = "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0\" y=\"-1\"/>"
                    "<tt:Point x=\"0\" y=\"1\"/></tt:Polyline></tt:ElementItem>";
    if (direction)
        s += std::string("<tt:SimpleItem Name=\"Direction\" Value=\"") + direction + "\"/>";
    return s;
}

// The token is the analytics configuration the rule belongs to. A rule is told apart by token and
// name together, so tests may use one name under two tokens.
rule_record rule(int token, const char *name, const char *type, const std::string &params)
{
    rule_record r;
    r.token = token;
    r.name = name;
    r.type = type;
    r.parameters = params;
    return r;
}

// Moves one object a single step and returns just the events of that step, since out starts empty.
// The evaluator remembers where each object was, so the calls of a test form a path and their
// order matters.
std::vector<rule_event_out> move(evaluator &ev, int token, const char *id, double x, double y)
{
    std::vector<rule_event_out> out;
    evaluator_move(&ev, token, id, {x, y}, &out);
    return out;
}

TEST(Evaluation, LineDetectorHonoursDirection)
{
    evaluator ev;
    std::vector<rule_event_out> out;
    // Four rules watch the same line. "other" belongs to token 1 and has to stay silent
    // throughout, as all the moves here are made for token 0.
    evaluator_set_rules(
        &ev,
        {rule(0, "any", "tt:LineDetector", line(nullptr)), rule(0, "left", "tt:LineDetector", line("Left")),
         rule(0, "right", "tt:LineDetector", line("Right")), rule(1, "other", "tt:LineDetector", line(nullptr))},
        &out);
    EXPECT_TRUE(out.empty()) << "line rules have no property";
    // An object seen for the first time has no earlier position, so there is no move that could
    // cross anything. The step only records where it starts.
    EXPECT_TRUE(move(ev, 0, "o", 0.5, 0).empty()) << "first sighting";
    out = move(ev, 0, "o", -0.5, 0); /* right to left */
    // Events come in the order of the rules. "right" is silent because the move goes left, and
    // "other" because it has another token.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rule, "any");
    EXPECT_EQ(out[1].rule, "left");
    EXPECT_EQ(out[0].topic, "tns1:RuleEngine/LineDetector/Crossed");
    // A crossing is a passing event and not the state of a property, so it carries no operation
    // such as Initialized or Changed.
    EXPECT_EQ(out[0].operation, "");
    EXPECT_EQ(out[0].data, (event_items{{"ObjectId", "o"}}));
    EXPECT_EQ(out[0].source, (event_items{{"VideoSourceConfigurationToken", ""},
                                          {"VideoAnalyticsConfigurationToken", "0"},
                                          {"Rule", "any"}}))
        << "the video source is left to the daemon";
    EXPECT_TRUE(move(ev, 0, "o", -0.2, 0.5).empty()) << "no crossing";
    // The single move ends on the line and reports nothing, but the evaluator must still know that
    // the object came from the left. Otherwise the next step, which starts on the line, could not
    // be recognized as a crossing.
    EXPECT_TRUE(move(ev, 0, "o", 0, 0.5).empty()) << "onto the line";
    out = move(ev, 0, "o", 0.4, 0.5); /* off it on the other side */
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rule, "any");
    EXPECT_EQ(out[1].rule, "right");
    // Here the object arrives from x = 0.4 on the right, touches the line and returns to x = 0.3.
    // The last side it was really on has not changed, so both steps are silent.
    EXPECT_TRUE(move(ev, 0, "o", 0, 0.2).empty());
    EXPECT_TRUE(move(ev, 0, "o", 0.3, 0.2).empty()) << "onto the line and back is no crossing";
}

TEST(Evaluation, FieldAndMotionProperties)
{
    evaluator ev;
    std::vector<rule_event_out> out;
    /* the triangle (-0.5, -0.5) (0.5, -0.5) (0, 0.5), in the pixels of the
     * default 1280 x 720 video source */
    std::string region = "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig Armed=\"true\">"
                         "<tt:Polygon><tt:Point x=\"320\" y=\"540\"/><tt:Point x=\"960\" y=\"540\"/>"
                         "<tt:Point x=\"640\" y=\"180\"/></tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>";
    // The motion region has one state for the whole rule, so it reports an initial false at once.
    // The field detector has one state for each object and has nothing to report until an object
    // appears.
    evaluator_set_rules(
        &ev,
        {rule(0, "field", "tt:FieldDetector", kSquare), rule(0, "region", "tt:MotionRegionDetector", region)},
        &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].operation, "Initialized");
    EXPECT_EQ(out[0].data, (event_items{{"State", "false"}}));

    // The object's field state starts here as outside, without an event. It exists all the same:
    // it is among the properties deleted at the end.
    EXPECT_TRUE(move(ev, 0, "o", 0.9, 0.9).empty()) << "first seen outside";
    // The origin lies in the square and in the triangle, which is 0.25 wide to either side at that
    // height. Both rules change, and their events keep the order of the rules.
    out = move(ev, 0, "o", 0, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].topic, "tns1:RuleEngine/FieldDetector/ObjectsInside");
    EXPECT_EQ(out[0].operation, "Changed");
    EXPECT_EQ(out[0].key, (event_items{{"ObjectId", "o"}}));
    EXPECT_EQ(out[0].data, (event_items{{"IsInside", "true"}}));
    EXPECT_EQ(out[1].topic, "tns1:RuleEngine/MotionRegionDetector/Motion");
    EXPECT_EQ(out[1].data, (event_items{{"State", "true"}}));
    EXPECT_EQ(out[1].source, (event_items{{"VideoSource", ""}, {"RuleName", "region"}}))
        << "the items the motion region detector's description names";
    EXPECT_TRUE(move(ev, 0, "o", 0.1, 0.1).empty()) << "no change, no event";
    // The id "o" under token 1 is a different object. If ids were shared between tokens, this move
    // would take token 0's object out of the field.
    EXPECT_TRUE(move(ev, 1, "o", 0.9, 0.9).empty()) << "another configuration's object";
    // At y = 0.45 the triangle is only 0.025 wide to either side, so x = 0.45 is outside it, while
    // the square still holds the point.
    out = move(ev, 0, "o", 0.45, 0.45); /* in the square, out of the triangle */
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (event_items{{"State", "false"}}));

    EXPECT_TRUE(move(ev, 0, "p", 0.9, 0.9).empty()) << "another object, outside";
    out = move(ev, 0, "o", 0.9, 0.9); /* o leaves the field: its instance stays, saying outside */
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (event_items{{"IsInside", "false"}}));
    // Puts o back inside the field, its event being of no interest here. The deletion below then
    // has one object inside and one outside to report.
    move(ev, 0, "o", 0.45, 0.45);

    out.clear();
    evaluator_set_rules(&ev, {}, &out);
    // The three are the field's states for o and p, then the region's own state. Each Deleted
    // event carries the last value the property had.
    ASSERT_EQ(out.size(), 3u) << "the rules' properties are deleted, for the objects outside the field too";
    for (const rule_event_out &e : out)
        EXPECT_EQ(e.operation, "Deleted");
    EXPECT_EQ(out[0].key, (event_items{{"ObjectId", "o"}}));
    EXPECT_EQ(out[0].data, (event_items{{"IsInside", "true"}}));
    EXPECT_EQ(out[1].key, (event_items{{"ObjectId", "p"}}));
    EXPECT_EQ(out[1].data, (event_items{{"IsInside", "false"}}));
}

TEST(Evaluation, MotionRegionInTheBoundsOfTheVideoSource)
{
    /* a 640 x 480 source; the region is its top left quarter */
    evaluator ev;
    // Motion regions are given in pixels and object positions from -1 to 1, so the source's size
    // decides where the region lies. At 640 x 480 the corner (320, 240) becomes (0, 0), and the
    // region covers x from -1 to 0 and y from 0 to 1.
    ev.bounds.width = 640;
    ev.bounds.height = 480;
    std::vector<rule_event_out> out;
    evaluator_set_rules(&ev,
                        {rule(0, "quarter", "tt:MotionRegionDetector",
                              "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig><tt:Polygon>"
                              "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"320\" y=\"0\"/><tt:Point x=\"320\" "
                              "y=\"240\"/><tt:Point x=\"0\" y=\"240\"/></tt:Polygon></axt:MotionRegionConfig>"
                              "</tt:ElementItem>")},
                        &out);
    EXPECT_TRUE(move(ev, 0, "o", 0.5, 0.5).empty()) << "top right: outside";
    EXPECT_TRUE(move(ev, 0, "o", -0.5, -0.5).empty()) << "bottom left: outside";
    out = move(ev, 0, "o", -0.5, 0.5);
    ASSERT_EQ(out.size(), 1u) << "top left: inside";
    EXPECT_EQ(out[0].data, (event_items{{"State", "true"}}));
}

/* A counting rule over the centre line x = 0 and the line x = 0.5, with the
 * given parameters beyond its Segments. */
rule_record counting(const std::string &more)
{
    // Each Segments item is one polyline of the rule, so the two are counted separately. The extra
    // parameters are appended after them as plain XML text.
    return rule(0, "count", "tt:LineCounting",
                "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0\" y=\"-1\"/>"
                "<tt:Point x=\"0\" y=\"1\"/></tt:Polyline></tt:ElementItem>"
                "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0.5\" y=\"-1\"/>"
                "<tt:Point x=\"0.5\" y=\"1\"/></tt:Polyline></tt:ElementItem>" +
                    more);
}

// Folds count events into one string such as "Changed=1 Changed=2 ", so that a whole walk compares
// at once. Each entry ends in a space, and the value is that of the first data item.
std::string counts(const std::vector<rule_event_out> &out)
{
    std::string s;
    for (const rule_event_out &e : out) {
        EXPECT_EQ(e.topic, "tns1:RuleEngine/CountAggregation/Counter");
        s += e.operation + "=" + (e.data.empty() ? "" : e.data[0].second) + " ";
    }
    return s;
}

TEST(Evaluation, LineCountingCountsCrossings)
{
    // Going right, the walk crosses x = 0 and then x = 0.5; coming back it crosses them in
    // reverse, four crossings in all. When all lines must be passed, each way adds one, on its
    // second line. With Left as well, the way out adds nothing and only the return counts.
    struct test_case {
        const char *what;
        std::string params;
        const char *after_walk; /* the reports of a walk from x = -0.8 to 0.8 and back */
    } cases[] = {
        {"each line, each way", "", "Changed=1 Changed=2 Changed=3 Changed=4 "},
        {"one way only (left to right goes to the right of an upward line)",
         "<tt:SimpleItem Name=\"Direction\" Value=\"Right\"/>", "Changed=1 Changed=2 "},
        {"all lines before an object counts", "<tt:SimpleItem Name=\"PassAllPolylines\" Value=\"true\"/>",
         "Changed=1 Changed=2 "},
        {"all lines, one way",
         "<tt:SimpleItem Name=\"PassAllPolylines\" Value=\"1\"/>"
         "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>",
         "Changed=1 "},
    };
    for (const test_case &c : cases) {
        // A fresh evaluator for each row starts the count at 0 and forgets where the walker was.
        evaluator ev;
        std::vector<rule_event_out> out;
        evaluator_set_rules(&ev, {counting(c.params)}, &out);
        EXPECT_EQ(counts(out), "Initialized=0 ") << c.what;
        out.clear();
        for (double x : {-0.8, -0.2, 0.2, 0.7, 0.8, 0.2, -0.2, -0.8})
            evaluator_move(&ev, 0, "walker", {x, 0}, &out);
        EXPECT_EQ(counts(out), c.after_walk) << c.what;
        out.clear();
        evaluator_properties(ev, &out);
        // The expected text is built from the end of after_walk: its last two characters are the
        // final digit and the space, so "... Changed=4 " gives "Initialized=4 ". This holds only
        // while the final count has a single digit.
        EXPECT_EQ(counts(out), std::string("Initialized=") + (c.after_walk + strlen(c.after_walk) - 2)) << c.what;
        out.clear();
        evaluator_set_rules(&ev, {}, &out);
        // Only the first 8 characters are compared, so the count carried by the Deleted event is
        // left open.
        EXPECT_EQ(counts(out).substr(0, 8), "Deleted=") << c.what;
    }
}

TEST(Evaluation, LineCountingReportsEachIntervalAndResetsAtItsTimes)
{
    evaluator ev;
    std::vector<rule_event_out> out;
    evaluator_set_rules(&ev,
                        {counting("<tt:SimpleItem Name=\"ReportTimeInterval\" Value=\"PT10S\"/>"
                                  "<tt:SimpleItem Name=\"ResetTime\" Value=\"23:59:59\"/>"
                                  "<tt:SimpleItem Name=\"ResetTime\" Value=\"12:00:00\"/>")},
                        &out);
    out.clear();
    // One second in microseconds, the unit of the tick's first argument. The second argument is
    // the time of day in seconds since midnight; intervals follow the first, resets the second.
    const gint64 s = 1000000;
    evaluator_tick(&ev, 100 * s, 11 * 3600, &out); /* the clock starts */
    // From -0.8 to 0.2 the walker crosses x = 0, and from there to 0.8 it crosses x = 0.5. The
    // count reaches 2 between two ticks.
    for (double x : {-0.8, 0.2, 0.8})
        evaluator_move(&ev, 0, "walker", {x, 0}, &out);
    EXPECT_EQ(counts(out), "") << "held until the interval has passed";
    evaluator_tick(&ev, 105 * s, 11 * 3600 + 5, &out);
    EXPECT_EQ(counts(out), "");
    // Ten seconds after the clock started the report is due. It gives the latest count once, not
    // one event for each crossing since.
    evaluator_tick(&ev, 110 * s, 11 * 3600 + 10, &out);
    EXPECT_EQ(counts(out), "Changed=2 ");
    out.clear();
    evaluator_tick(&ev, 120 * s, 11 * 3600 + 20, &out);
    EXPECT_EQ(counts(out), "") << "no change, no report";
    // The last tick that reached an interval's end was 5 seconds ago, so no interval report is
    // due. A reset does not wait for one.
    evaluator_tick(&ev, 125 * s, 12 * 3600, &out);
    EXPECT_EQ(counts(out), "Changed=0 ") << "reset at noon, reported at once";
    out.clear();
    evaluator_move(&ev, 0, "walker", {0.2, 0}, &out);
    // 86398 is 23:59:58, one second before the second reset. Stepping back from 0.8 to 0.2 crossed
    // x = 0.5, so the count after the noon reset is 1.
    evaluator_tick(&ev, 140 * s, 86398, &out);
    EXPECT_EQ(counts(out), "Changed=1 ");
    out.clear();
    // The time of day falls from 86398 to 0.5. The evaluator has to read that as passing midnight;
    // a plain test for 86399 lying between the old and the new time would miss the reset.
    evaluator_tick(&ev, 141 * s, 0.5, &out);
    EXPECT_EQ(counts(out), "Changed=0 ") << "the reset at 23:59:59, seen by the first tick after midnight";
}

TEST(Evaluation, CellMotion)
{
    evaluator ev;
    std::vector<rule_event_out> out;
    /* Only cell 0 (top left) active. */
    evaluator_set_rules(
        &ev, {rule(0, "cells", "tt:CellMotionDetector", "<tt:SimpleItem Name=\"ActiveCells\" Value=\"AIA=\"/>")},
        &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, "tns1:RuleEngine/CellMotionDetector/Motion");
    EXPECT_TRUE(move(ev, 0, "o", 0, 0).empty());
    // The point lies in the top left cell, the one active cell, while the origin in the step
    // before fell into an inactive one.
    out = move(ev, 0, "o", -0.99, 0.99);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (event_items{{"IsMotion", "true"}}));
}

// Shows events as "token/rule:operation ", which makes their order visible. Line crossings have an
// empty operation and so appear as "0/l1: ".
std::string events_text(const std::vector<rule_event_out> &out)
{
    std::string s;
    for (const rule_event_out &e : out)
        s += std::to_string(e.token) + "/" + e.rule + ":" + e.operation + " ";
    return s;
}

/* Rules changed one at a time, as the provider stores them: each change says
 * what it ends and starts (a changed rule's old properties end before its
 * new ones start), and the evaluator then behaves as one given the same
 * rules at once. */
TEST(Evaluation, OneChangeAtATime)
{
    const std::string region =
        "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig Armed=\"true\">"
        "<tt:Polygon><tt:Point x=\"0\" y=\"720\"/><tt:Point x=\"640\" y=\"720\"/>"
        "<tt:Point x=\"640\" y=\"360\"/></tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>";
    const std::string disarmed = "<tt:ElementItem Name=\"MotionRegion\"><axt:MotionRegionConfig Armed=\"false\"/>"
                                 "</tt:ElementItem>";
    // A step either puts rule or deletes names. For a delete only the token of rule is used, and
    // its other fields stay empty.
    struct test_step {
        const char *what;
        bool put;
        rule_record rule;               /* put */
        std::vector<std::string> names; /* delete, of token rule.token */
        const char *events;
    } steps[] = {
        {"a line rule", true, rule(0, "l1", "tt:LineDetector", line(nullptr)), {}, ""},
        {"a motion rule", true, rule(0, "m", "tt:MotionRegionDetector", region), {}, "0/m:Initialized "},
        {"the same again", true, rule(0, "m", "tt:MotionRegionDetector", region), {}, ""},
        {"the same name elsewhere", true, rule(1, "m", "tt:MotionRegionDetector", region), {}, "1/m:Initialized "},
        {"changed", true, rule(0, "m", "tt:MotionRegionDetector", disarmed), {}, "0/m:Deleted 0/m:Initialized "},
        {"a second line rule", true, rule(0, "l2", "tt:LineDetector", line("Left")), {}, ""},
        {"a third", true, rule(0, "l3", "tt:LineDetector", line(nullptr)), {}, ""},
        {"delete one held, one not, one twice",
         false,
         rule(0, "", "", ""),
         {"l2", "nosuch", "m", "m"},
         "0/m:Deleted "},
        {"delete under another token", false, rule(5, "", "", ""), {"l1"}, ""},
        {"the deleted one back", true, rule(0, "l2", "tt:LineDetector", line(nullptr)), {}, ""},
    };
    // One evaluator lives through all the steps, so each row builds on those before it and the
    // rows cannot be reordered freely.
    evaluator ev;
    // A plain model of the stored list: a changed rule keeps its place, a new one goes to the end,
    // and a delete closes the gap. It is what the second evaluator is given further down.
    std::vector<rule_record> held;
    for (const test_step &st : steps) {
        std::vector<rule_event_out> out;
        if (st.put) {
            evaluator_put_rule(&ev, st.rule, &out);
            bool found = false;
            for (rule_record &r : held)
                if (r.token == st.rule.token && r.name == st.rule.name) {
                    r = st.rule;
                    found = true;
                }
            if (!found)
                held.push_back(st.rule);
        } else {
            evaluator_delete_rules(&ev, st.rule.token, st.names, &out);
            // Erasing at i passes over the element that slides into its place. That loses nothing,
            // because a token and name pair is held at most once; the repeated "m" simply finds
            // nothing the second time.
            for (const std::string &n : st.names)
                for (size_t i = 0; i < held.size(); i++)
                    if (held[i].token == st.rule.token && held[i].name == n)
                        held.erase(held.begin() + long(i));
        }
        EXPECT_EQ(events_text(out), st.events) << st.what;
        // The lookup by key must hold one entry for each rule. A delete that forgot its entry, or
        // a change that added a second one, shows here at the step that caused it.
        EXPECT_EQ(ev.rules.size(), ev.by_key.size()) << st.what;
    }

    evaluator fresh;
    std::vector<rule_event_out> out;
    // Receives the final list in one call, in the order l1, 1/m, l3, l2. Its answers are the
    // measure for the evaluator that was changed step by step.
    evaluator_set_rules(&fresh, held, &out);
    ASSERT_EQ(ev.rules.size(), fresh.rules.size());
    move(ev, 0, "o", 0.5, 0);
    move(fresh, 0, "o", 0.5, 0);
    // l2 comes last because it was deleted and then put back at the end. Matching order in both
    // evaluators shows that deleting from the middle did not disturb the rules that remained.
    EXPECT_EQ(events_text(move(ev, 0, "o", -0.5, 0)), "0/l1: 0/l3: 0/l2: ");
    EXPECT_EQ(events_text(move(fresh, 0, "o", -0.5, 0)), "0/l1: 0/l3: 0/l2: ");

    out.clear();
    // Setting the whole list compares it with what is held: 1/m is unchanged, so it is neither
    // ended nor started again and keeps its state.
    evaluator_set_rules(&ev, {rule(1, "m", "tt:MotionRegionDetector", region)}, &out);
    EXPECT_EQ(events_text(out), "") << "line rules end without events; 1/m goes on";
    EXPECT_EQ(ev.rules.size(), 1u);
    EXPECT_EQ(ev.by_key.size(), 1u);
}

TEST(Scene, ParsesAndLoops)
{
    std::vector<scene_object> scene;
    // Covers a comment line, an empty line and a comment after the data; none of them may count as
    // an object or as an error.
    ASSERT_EQ(scene_of("# demo\n\nobject 0 walker 4 -0.8,0 0.8,0  # across\n", &scene), "");
    ASSERT_EQ(scene.size(), 1u);
    EXPECT_EQ(scene[0].id, "walker");
    image_point p = scene_position(scene[0], 1); /* a quarter: halfway out */
    EXPECT_NEAR(p.x, 0, 1e-9);
    // The period of 4 seconds covers the way out and back, so the far end is reached at 2.
    p = scene_position(scene[0], 2);
    EXPECT_NEAR(p.x, 0.8, 1e-9);
    // 4.5 wraps to 0.5, a quarter of the 2 seconds the way out takes: -0.8 + 0.25 * 1.6 = -0.4.
    p = scene_position(scene[0], 4.5);
    EXPECT_NEAR(p.x, -0.4, 1e-9) << "loops";
    // One fault in each: a single point, an unknown keyword, a period of zero, a coordinate beyond
    // 1, a token that is no number, and a wrong separator.
    for (const char *bad : {"object 0 w 4 0,0", "thing 0 w 4 0,0 1,1", "object 0 w 0 0,0 1,1",
                            "object 0 w 4 0,0 2,1", "object x w 4 0,0 1,1", "object 0 w 4 0;0 1,1"})
        EXPECT_NE(scene_of(bad, &scene), "") << bad;
}

} // namespace
