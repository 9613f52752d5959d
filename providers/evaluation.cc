/* The sample provider's rule evaluation (evaluation.h): each rule compiled
 * once from its parameters, then checked at every object step and tick. */
#include "evaluation.h"
#include "xml_ptr.h"

#include "rule_document_check.h"
#include "rule_types.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

/* A line counting rule's count and its reports. */
struct line_counter {
    // The index of a polyline here is the line number used as the key in reference and as the
    // member in passed, so the order must not change while the rule lives.
    std::vector<std::vector<image_point>> lines; /* its Segments polylines */
    bool pass_all = false;
    gint64 report_us = 0;         /* 0: every change at once */
    std::vector<double> reset_at; /* local seconds since midnight */
    int count = 0, reported = 0;  /* now, and in the last message */
    gint64 last_report_us = -1;   /* monotonic; -1 before the first tick */
    // While it is negative no reset time can be judged as passed, so a rule made after a reset
    // time is not reset by its first tick.
    double last_tick_second = -1; /* local second of the day of the last tick */
    /* per object: the reference position on each line (by line index) and,
     * with pass_all, the lines passed since it was last counted */
    std::map<std::pair<size_t, std::string>, image_point> reference;
    // A set, so that an object going back and forth over one line marks that line only once.
    std::map<std::string, std::set<size_t>> passed;
};

// One rule ready to evaluate, with the state it gathers from object steps. The evaluator holds the
// same instance twice, in rules (evaluation order) and in by_key (lookup by token and name), and
// both must be changed together.
struct compiled_rule {
    // Kept exactly as given: same_rule compares it with a later record to tell whether the rule
    // has changed.
    rule_record record;
    // Chooses which of the fields below are in use; the others keep their defaults.
    enum rule_kind { LINE, FIELD, MOTION_REGION, CELL_MOTION, COUNTER } kind = LINE;
    std::vector<image_point> points; /* polyline or polygon; empty region: whole image */
    bool allow_left = true, allow_right = true;
    bool armed = true;
    std::vector<bool> cells;
    /* per object: line reference position (last one off the line) or field state */
    std::map<std::string, image_point> reference;
    // The objects whose last step ended in the field. A message goes out only when an object
    // enters or leaves this set.
    std::set<std::string> inside;
    // The state last sent for a motion rule; evaluator_move compares the fresh state with it and
    // reports only a difference.
    bool motion = false;
    line_counter counter;
};

evaluator::~evaluator() = default;

namespace {

// Matches by namespace address, not by prefix, so a document may bind the schema to any prefix. A
// null node matches nothing, which lets callers pass a lookup result unchecked.
bool is(const xmlNode *n, const char *ns, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && n->ns &&
           !strcmp(reinterpret_cast<const char *>(n->ns->href), ns) &&
           !strcmp(reinterpret_cast<const char *>(n->name), name);
}

// An absent attribute and an empty one both give "", so callers that must tell them apart have to
// look at the node. The libxml2 copy is freed here.
std::string prop(const xmlNode *n, const char *name)
{
    xmlChar *v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar *>(name));
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
}

// The parameters are a run of sibling items without a root, which is not a document by itself, so
// they are wrapped in one that also declares the two prefixes. Text that is not well-formed gives
// a null document; the item lookups accept that and find nothing.
xml_doc_ptr parse_parameters(const std::string &parameters)
{
    std::string text = "<P xmlns:tt=\"" TT_NAMESPACE "\" xmlns:axt=\"" ONVIF_RULES_NS "\">" + parameters + "</P>";
    return xml_doc_ptr(xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

/* The item element (tt:SimpleItem / tt:ElementItem) of that name. */
const xmlNode *find_item(const xmlDoc *doc, const char *kind, const char *name)
{
    // Only direct children of the wrapper are looked at, so an item nested inside another one is
    // not found. The node returned belongs to doc and is valid only as long as doc is.
    for (const xmlNode *n = doc ? xmlDocGetRootElement(doc)->children : nullptr; n; n = n->next)
        if (is(n, TT_NAMESPACE, kind) && prop(n, "Name") == name)
            return n;
    return nullptr;
}

/* The item elements (tt:SimpleItem / tt:ElementItem) of that name, in
 * document order. */
std::vector<const xmlNode *> find_items(const xmlDoc *doc, const char *kind, const char *name)
{
    std::vector<const xmlNode *> found;
    for (const xmlNode *n = doc ? xmlDocGetRootElement(doc)->children : nullptr; n; n = n->next)
        if (is(n, TT_NAMESPACE, kind) && prop(n, "Name") == name)
            found.push_back(n);
    return found;
}

/* The points of the first tt:Polyline or tt:Polygon at or below n. */
std::vector<image_point> points_below(const xmlNode *n)
{
    std::vector<image_point> pts;
    // The search starts at the children of n and goes depth first. A null n gives no points, so a
    // missing item ends as an empty shape.
    for (const xmlNode *c = n ? n->children : nullptr; c; c = c->next) {
        if (is(c, TT_NAMESPACE, "Polyline") || is(c, TT_NAMESPACE, "Polygon")) {
            // g_ascii_strtod reads a decimal point whatever the process locale is; a missing
            // coordinate reads as 0.
            for (const xmlNode *p = c->children; p; p = p->next)
                if (is(p, TT_NAMESPACE, "Point"))
                    pts.push_back({g_ascii_strtod(prop(p, "x").c_str(), nullptr),
                                   g_ascii_strtod(prop(p, "y").c_str(), nullptr)});
            return pts;
        }
        if (c->type == XML_ELEMENT_NODE) {
            // A nested shape without points does not end the search: the loop goes on to the next
            // sibling.
            pts = points_below(c);
            if (!pts.empty())
                return pts;
        }
    }
    return pts;
}

// The message source as the rule type's description names it, in its
// order. The video source is the daemon's to fill in (from its media
// configuration): the provider sends its item with an empty value.
event_items source_of(const compiled_rule &r)
{
    if (r.kind == compiled_rule::MOTION_REGION)
        return {{"VideoSource", ""}, {"RuleName", r.record.name}};
    return {{"VideoSourceConfigurationToken", ""},
            {"VideoAnalyticsConfigurationToken", std::to_string(r.record.token)},
            {"Rule", r.record.name}};
}

// Fills what the messages of a rule have in common; the caller adds key and data. An empty op is
// used for the line crossing, which is a single happening and not a property with a state.
rule_event_out event(const compiled_rule &r, const char *topic, const char *op)
{
    rule_event_out e;
    e.token = r.record.token;
    e.rule = r.record.name;
    e.topic = topic;
    e.operation = op;
    e.source = source_of(r);
    return e;
}

constexpr char COUNTER_TOPIC[] = "tns1:RuleEngine/CountAggregation/Counter";

// Sending and noting the count as reported belong together: evaluator_tick compares count with
// reported to decide whether a message is due, and evaluator_properties lists reported.
void counter_event(compiled_rule &r, const char *op, std::vector<rule_event_out> *out)
{
    rule_event_out e = event(r, COUNTER_TOPIC, op);
    r.counter.reported = r.counter.count;
    e.data = {{"Count", std::to_string(r.counter.count)}};
    out->push_back(e);
}

/* The direction allowed by a Direction item (Any when absent). */
void read_direction(const xmlDoc *doc, compiled_rule *r)
{
    const xmlNode *d = find_item(doc, "SimpleItem", "Direction");
    std::string dir = d ? prop(d, "Value") : "Any";
    // Each side is shut only by the opposite word: "Left" clears allow_right, "Right" clears
    // allow_left, and any other value leaves both allowed.
    r->allow_left = dir != "Right";
    r->allow_right = dir != "Left";
}

const char *motion_topic(const compiled_rule &r)
{
    return r.kind == compiled_rule::CELL_MOTION ? "tns1:RuleEngine/CellMotionDetector/Motion"
                                                : "tns1:RuleEngine/MotionRegionDetector/Motion";
}

const char *motion_item(const compiled_rule &r)
{
    return r.kind == compiled_rule::CELL_MOTION ? "IsMotion" : "State";
}

void motion_event(const compiled_rule &r, const char *op, std::vector<rule_event_out> *out)
{
    rule_event_out e = event(r, motion_topic(r), op);
    e.data = {{motion_item(r), r.motion ? "true" : "false"}};
    out->push_back(e);
}

// Turns the record into a rule with fresh state: count 0, nobody inside, no reference positions.
// Returns null for a type it does not evaluate, which evaluator_put_rule takes as having no rule
// under that key.
std::shared_ptr<compiled_rule> compile(const rule_record &rec, const video_bounds &bounds)
{
    auto r = std::make_shared<compiled_rule>();
    r->record = rec;
    xml_doc_ptr doc = parse_parameters(rec.parameters);
    if (rec.type == "tt:LineDetector") {
        r->kind = compiled_rule::LINE;
        r->points = points_below(find_item(doc.get(), "ElementItem", "Segments"));
        read_direction(doc.get(), r.get());
    } else if (rec.type == "tt:LineCounting") {
        r->kind = compiled_rule::COUNTER;
        line_counter &c = r->counter;
        // Each Segments item becomes a line of its own, where the line detector takes only the
        // first such item.
        for (const xmlNode *item : find_items(doc.get(), "ElementItem", "Segments"))
            c.lines.push_back(points_below(item));
        read_direction(doc.get(), r.get());
        const xmlNode *all = find_item(doc.get(), "SimpleItem", "PassAllPolylines");
        std::string v = all ? prop(all, "Value") : "";
        c.pass_all = v == "true" || v == "1";
        const xmlNode *interval = find_item(doc.get(), "SimpleItem", "ReportTimeInterval");
        std::string every = interval ? prop(interval, "Value") : "";
        // g_strstrip trims blanks inside the string's own buffer, so no copy is needed; &every[0]
        // is valid for an empty string too.
        double seconds = interval ? duration_seconds(g_strstrip(&every[0])) : 0;
        // Seconds become microseconds to match the monotonic clock of the ticks: 2.5 s gives
        // 2500000. Zero or a negative duration gives 0, which reports every change at once.
        c.report_us = seconds > 0 ? gint64(seconds * 1e6) : 0;
        for (const xmlNode *t : find_items(doc.get(), "SimpleItem", "ResetTime")) {
            std::string v = prop(t, "Value");
            double at;
            // A reset time that cannot be read is left out, and the remaining ones still apply.
            if (time_of_day_seconds(g_strstrip(&v[0]), &at))
                c.reset_at.push_back(at);
        }
    } else if (rec.type == "tt:FieldDetector") {
        r->kind = compiled_rule::FIELD;
        r->points = points_below(find_item(doc.get(), "ElementItem", "Field"));
    } else if (rec.type == "tt:MotionRegionDetector") {
        r->kind = compiled_rule::MOTION_REGION;
        const xmlNode *item = find_item(doc.get(), "ElementItem", "MotionRegion");
        /* given in the video source's pixels; objects move in normalized
         * coordinates */
        for (image_point p : points_below(item))
            r->points.push_back(bounds_to_normalized(bounds, p));
        for (const xmlNode *c = item ? item->children : nullptr; c; c = c->next)
            if (is(c, ONVIF_RULES_NS, "MotionRegionConfig")) {
                std::string a = prop(c, "Armed");
                // Only an explicit "false" or "0" disarms the region; without the attribute the
                // value is "" and the rule stays armed.
                r->armed = !(a == "false" || a == "0");
            }
    } else if (rec.type == "tt:CellMotionDetector") {
        r->kind = compiled_rule::CELL_MOTION;
        const xmlNode *c = find_item(doc.get(), "SimpleItem", "ActiveCells");
        // Cells that cannot be decoded leave a full grid of false, so the rule exists and has a
        // motion state, but that state stays false.
        if (!decode_active_cells(c ? prop(c, "Value") : "", CELL_COLUMNS, CELL_ROWS, &r->cells))
            r->cells.assign(size_t(CELL_COLUMNS * CELL_ROWS), false);
    } else {
        return nullptr;
    }
    return r;
}

bool same_rule(const rule_record &a, const rule_record &b)
{
    // The parameters are compared as text, so the same items written with other white space count
    // as a changed rule and lose the old rule's state.
    return a.token == b.token && a.name == b.name && a.type == b.type && a.parameters == b.parameters;
}

bool is_motion(const compiled_rule &r)
{
    return r.kind == compiled_rule::MOTION_REGION || r.kind == compiled_rule::CELL_MOTION;
}

/* Whether any object of the rule's configuration is where the rule sees motion. */
bool motion_now(const compiled_rule &r, const evaluator &ev)
{
    // A disarmed region still has its property; its state is simply false whatever moves there.
    if (r.kind == compiled_rule::MOTION_REGION && !r.armed)
        return false;
    for (const auto &o : ev.objects) {
        if (o.first.first != r.record.token)
            continue;
        if (r.kind == compiled_rule::MOTION_REGION) {
            // The empty polygon is tested first because it stands for the whole image: any object
            // of the configuration is then motion.
            if (r.points.empty() || point_in_polygon(r.points, o.second))
                return true;
        } else {
            int cell = cell_of(o.second, CELL_COLUMNS, CELL_ROWS);
            // The sign is checked before the cast, since a negative index would turn into a huge
            // size_t.
            if (cell >= 0 && size_t(cell) < r.cells.size() && r.cells[size_t(cell)])
                return true;
        }
    }
    return false;
}

/* A field's ObjectsInside instance exists for every object of its
 * configuration that was ever told of (a Changed as it left, or
 * ListProperties, which lists them all): each is deleted, not only those
 * inside, or the event service would keep the last state of a rule that is
 * gone. */
void end_rule(const evaluator &ev, compiled_rule &r, std::vector<rule_event_out> *out)
{
    // A line detector falls through all branches: it has no property, so nothing needs a Deleted
    // message.
    if (is_motion(r)) {
        motion_event(r, "Deleted", out);
    } else if (r.kind == compiled_rule::COUNTER) {
        counter_event(r, "Deleted", out);
    } else if (r.kind == compiled_rule::FIELD) {
        // Starts from the objects inside and adds the known objects of the configuration; the set
        // keeps an object that is in both from being deleted twice.
        std::set<std::string> ids = r.inside;
        for (const auto &o : ev.objects)
            if (o.first.first == r.record.token)
                ids.insert(o.first.second);
        for (const std::string &id : ids) {
            rule_event_out e = event(r, "tns1:RuleEngine/FieldDetector/ObjectsInside", "Deleted");
            e.key = {{"ObjectId", id}};
            e.data = {{"IsInside", r.inside.count(id) ? "true" : "false"}};
            out->push_back(e);
        }
    }
}

/* Whether the object's step to p crosses the line in a direction the rule
 * allows; `reference` is where the object last was off the line, and moves
 * to p unless p lies on the line. */
bool crossed(const compiled_rule &r, const std::vector<image_point> &line, image_point *reference, bool known,
             image_point p)
{
    // A step that ends on the line decides nothing yet. For an object going from A on one side, to
    // a point on the line, to B on the other side, the second step is judged from A to B, so the
    // crossing is found once and not lost or doubled.
    if (on_polyline(line, p))
        return false; /* the reference stays where the object came from */
    bool hit = false;
    // An object seen for the first time has no earlier position to come from, so it cannot have
    // crossed.
    if (known) {
        crossing c = polyline_crossing(line, *reference, p);
        hit = (c == crossing::TO_LEFT && r.allow_left) || (c == crossing::TO_RIGHT && r.allow_right);
    }
    *reference = p;
    return hit;
}

/* Counts the object's step over the counting rule's lines. */
void count_step(compiled_rule &r, const std::string &object, image_point p, std::vector<rule_event_out> *out)
{
    line_counter &c = r.counter;
    // One step may cross several lines. Comparing with the count before the loop gives one message
    // with the total, for example from 3 to 5 over two lines, and none when the count stands at
    // its maximum.
    int before = c.count;
    for (size_t i = 0; i < c.lines.size(); i++) {
        auto key = std::make_pair(i, object);
        auto it = c.reference.find(key);
        image_point ref = it != c.reference.end() ? it->second : p;
        bool hit = crossed(r, c.lines[i], &ref, it != c.reference.end(), p);
        // An object first seen on the line has ref equal to p, a point on the line. It is not
        // stored, so the object stays unknown to this line until a step ends off it.
        if (!on_polyline(c.lines[i], p))
            c.reference[key] = ref;
        if (!hit)
            continue;
        if (!c.pass_all) {
            // The count stops at G_MAXINT32, since adding one more would overflow the int.
            c.count = c.count < G_MAXINT32 ? c.count + 1 : c.count;
            continue;
        }
        std::set<size_t> &passed = c.passed[object];
        passed.insert(i);
        if (passed.size() == c.lines.size()) {
            passed.clear();
            c.count = c.count < G_MAXINT32 ? c.count + 1 : c.count;
        }
    }
    if (c.count != before && c.report_us == 0)
        counter_event(r, "Changed", out);
}

/* Takes a rule out of the vector of rules (a walk over pointers only). */
void unlist(evaluator *ev, const compiled_rule *r)
{
    // Compares addresses, so it removes exactly this instance. The caller's entry in by_key keeps
    // the rule alive meanwhile, which is why that entry is erased afterwards.
    auto at = std::find_if(ev->rules.begin(), ev->rules.end(), [r](const std::shared_ptr<compiled_rule> &p) {
        return p.get() == r;
    });
    if (at != ev->rules.end())
        ev->rules.erase(at);
}

} // namespace

void evaluator_put_rule(evaluator *ev, const rule_record &rec, std::vector<rule_event_out> *out)
{
    auto it = ev->by_key.find({rec.token, rec.name});
    // An unchanged record is left alone, so giving the same rules again keeps counts, objects
    // inside and reference positions, and sends nothing.
    if (it != ev->by_key.end() && same_rule(it->second->record, rec))
        return;
    std::shared_ptr<compiled_rule> r = compile(rec, ev->bounds);
    // Set before the Initialized message at the end, so that message already tells of objects
    // standing in the region when the rule arrives.
    if (r && is_motion(*r))
        r->motion = motion_now(*r, *ev);
    if (it != ev->by_key.end()) {
        /* The old rule's properties end before the new one's begin. */
        end_rule(*ev, *it->second, out);
        // The new rule takes the old one's place in the vector, so a change of parameters does not
        // alter the order of evaluation.
        auto at = std::find(ev->rules.begin(), ev->rules.end(), it->second);
        if (r) {
            if (at != ev->rules.end())
                *at = r;
            it->second = r;
        } else {
            // The new record's type is not evaluated: the old rule has ended and leaves both
            // containers.
            if (at != ev->rules.end())
                ev->rules.erase(at);
            ev->by_key.erase(it);
        }
    } else if (r) {
        ev->rules.push_back(r);
        ev->by_key.emplace(std::make_pair(rec.token, rec.name), r);
    }
    // Line and field rules send nothing here. A field rule starts with nobody inside, so an object
    // already in the field is reported by its next step there.
    if (r && is_motion(*r))
        motion_event(*r, "Initialized", out);
    else if (r && r->kind == compiled_rule::COUNTER)
        counter_event(*r, "Initialized", out);
}

void evaluator_delete_rules(evaluator *ev, int token, const std::vector<std::string> &names,
                            std::vector<rule_event_out> *out)
{
    for (const std::string &name : names) {
        auto it = ev->by_key.find({token, name});
        if (it == ev->by_key.end())
            continue;
        // The messages are built from the rule's record and state, so they must be made before the
        // rule is taken out.
        end_rule(*ev, *it->second, out);
        unlist(ev, it->second.get());
        ev->by_key.erase(it);
    }
}

void evaluator_set_rules(evaluator *ev, const std::vector<rule_record> &rules, std::vector<rule_event_out> *out)
{
    std::set<std::pair<int, std::string>> wanted;
    for (const rule_record &rec : rules)
        wanted.insert({rec.token, rec.name});
    // Rules missing from the new list end first, so their Deleted messages come before anything
    // the new list causes.
    for (auto it = ev->by_key.begin(); it != ev->by_key.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        end_rule(*ev, *it->second, out);
        unlist(ev, it->second.get());
        it = ev->by_key.erase(it);
    }
    for (const rule_record &rec : rules)
        evaluator_put_rule(ev, rec, out);
    /* In the order given. */
    std::vector<std::shared_ptr<compiled_rule>> ordered;
    std::set<const compiled_rule *> listed;
    for (const rule_record &rec : rules) {
        auto it = ev->by_key.find({rec.token, rec.name});
        // A key given twice is placed once, at its first position. A record whose type is not
        // evaluated has no entry in by_key and is passed over.
        if (it != ev->by_key.end() && listed.insert(it->second.get()).second)
            ordered.push_back(it->second);
    }
    ev->rules = std::move(ordered);
}

void evaluator_move(evaluator *ev, int token, const std::string &object, image_point p,
                    std::vector<rule_event_out> *out)
{
    // Stored before the rules are walked, because motion_now reads the positions from this map and
    // must see the object where it is now.
    ev->objects[{token, object}] = p;
    for (auto &rp : ev->rules) {
        compiled_rule &r = *rp;
        if (r.record.token != token)
            continue;
        switch (r.kind) {
        case compiled_rule::LINE: {
            auto it = r.reference.find(object);
            image_point ref = it != r.reference.end() ? it->second : p;
            // crossed moves ref, a local copy, to p when p is off the line; the lines below store
            // it.
            if (crossed(r, r.points, &ref, it != r.reference.end(), p)) {
                rule_event_out e = event(r, "tns1:RuleEngine/LineDetector/Crossed", "");
                e.data = {{"ObjectId", object}};
                out->push_back(e);
            }
            if (!on_polyline(r.points, p))
                r.reference[object] = ref;
            break;
        }
        case compiled_rule::COUNTER:
            count_step(r, object, p, out);
            break;
        case compiled_rule::FIELD: {
            bool now = point_in_polygon(r.points, p);
            bool was = r.inside.count(object) > 0;
            // Only entering or leaving is reported; steps within the field or outside it stay
            // silent.
            if (now == was)
                break;
            if (now)
                r.inside.insert(object);
            else
                r.inside.erase(object);
            rule_event_out e = event(r, "tns1:RuleEngine/FieldDetector/ObjectsInside", "Changed");
            e.key = {{"ObjectId", object}};
            e.data = {{"IsInside", now ? "true" : "false"}};
            out->push_back(e);
            break;
        }
        case compiled_rule::MOTION_REGION:
        case compiled_rule::CELL_MOTION: {
            // Looks at all objects, not only the one that moved: when one leaves the region while
            // another is still there, the state stays true and nothing is sent.
            bool now = motion_now(r, *ev);
            if (now != r.motion) {
                r.motion = now;
                motion_event(r, "Changed", out);
            }
            break;
        }
        }
    }
}

// Only counting rules depend on time. now_us measures the report interval, and local_second, the
// second of the local day, is held against the reset times.
void evaluator_tick(evaluator *ev, gint64 now_us, double local_second, std::vector<rule_event_out> *out)
{
    for (auto &rp : ev->rules) {
        compiled_rule &r = *rp;
        if (r.kind != compiled_rule::COUNTER)
            continue;
        line_counter &c = r.counter;
        /* a reset time passed since the last tick (over midnight too) */
        double last = c.last_tick_second;
        // Updated ahead of every continue below, so each tick's span begins where the previous one
        // ended.
        c.last_tick_second = local_second;
        bool reset = false;
        // The span leaves out its start and includes its end, so a reset time met exactly by one
        // tick is not met again by the next. From 10 to 20, a time of 20 resets and 10 does not;
        // from 86390 to 5, over midnight, both 86395 and 0 do.
        for (double t : c.reset_at)
            if (last >= 0 &&
                (last <= local_second ? last < t && t <= local_second : t > last || t <= local_second))
                reset = true;
        // A count already at 0 has no change to tell, so the tick goes on to the interval check.
        if (reset && c.count != 0) {
            c.count = 0;
            c.passed.clear();
            counter_event(r, "Changed", out);
            // The reset has just sent a message, so the report interval starts anew from it.
            c.last_report_us = now_us;
            continue;
        }
        if (c.report_us == 0)
            continue;
        // The first tick only starts the interval; measured from -1, it would nearly always seem
        // to have run out already.
        if (c.last_report_us < 0) {
            c.last_report_us = now_us;
            continue;
        }
        if (now_us - c.last_report_us >= c.report_us) {
            // The interval moves on even when nothing changed. With 10 s and ticks at 0, 10 and
            // 20, a crossing at 11 is reported at 20, not at once.
            c.last_report_us = now_us;
            if (c.count != c.reported)
                counter_event(r, "Changed", out);
        }
    }
}

// Lists the present state of every property without changing the evaluator. Line detectors have no
// property and are not listed.
void evaluator_properties(const evaluator &ev, std::vector<rule_event_out> *out)
{
    for (const auto &rp : ev.rules) {
        const compiled_rule &r = *rp;
        if (is_motion(r)) {
            motion_event(r, "Initialized", out);
        } else if (r.kind == compiled_rule::COUNTER) {
            rule_event_out e = event(r, COUNTER_TOPIC, "Initialized");
            // Gives the count last sent, not the running one: with 5 counted and 3 reported the
            // list says 3, and the 5 still goes out when its interval ends.
            e.data = {{"Count", std::to_string(r.counter.reported)}};
            out->push_back(e);
        } else if (r.kind == compiled_rule::FIELD) {
            // Every known object of the configuration gets an instance, those outside with
            // IsInside false; end_rule deletes the same set.
            for (const auto &o : ev.objects) {
                if (o.first.first != r.record.token)
                    continue;
                rule_event_out e = event(r, "tns1:RuleEngine/FieldDetector/ObjectsInside", "Initialized");
                e.key = {{"ObjectId", o.first.second}};
                e.data = {{"IsInside", r.inside.count(o.first.second) ? "true" : "false"}};
                out->push_back(e);
            }
        }
    }
}
