/* Plane geometry in ONVIF's normalized image coordinates (x and y in
 * [-1, 1], x to the right, y up). Pure functions. */
#ifndef SAMPLE_GEOMETRY_H
#define SAMPLE_GEOMETRY_H

#include <cstdint>
#include <string>
#include <vector>

struct image_point {
    double x = 0, y = 0;
};

/* The Bounds of a video source configuration: the pixel rectangle its
 * images cover (x to the right, y down from the top left corner). Motion
 * regions are given in these coordinates. */
struct video_bounds {
    int x = 0, y = 0;
    int width = 1280, height = 720;
};

/* A point in the bounds' pixel coordinates, in normalized image
 * coordinates: (x, y) maps to (-1, 1) and (x + width, y + height) to
 * (1, -1). */
image_point bounds_to_normalized(const video_bounds &b, image_point pixel);

/* The inverse of bounds_to_normalized. */
image_point normalized_to_bounds(const video_bounds &b, image_point p);

/* Which way a step crosses a directed segment a->b. */
enum class crossing {
    NONE,
    /* The step ends on the left of a->b (seen from a towards b): it went
     * from the right side over to the left side. */
    TO_LEFT,
    TO_RIGHT,
};

/* How a step p->q crosses the segment a->b. A crossing needs the step to
 * go from one side of the segment's line strictly to the other and to meet
 * the segment (its end points included). A step that starts or ends on the
 * line, or runs along it, does not cross: it crosses when it leaves the
 * line on the other side from where it came, which is a step of its own. */
crossing segment_crossing(image_point a, image_point b, image_point p, image_point q);

/* The first crossing of a step p->q over a polyline (segments in order), or
 * None. Direction as for each segment on its own. */
crossing polyline_crossing(const std::vector<image_point> &line, image_point p, image_point q);

/* True when p lies on one of the polyline's segments (end points included).
 * The line detector does not move an object's reference position while the
 * object stands on its line: the crossing is the step that leaves the line
 * on the other side. */
bool on_polyline(const std::vector<image_point> &line, image_point p);

/* True when p lies inside the polygon (any simple polygon, convex or not)
 * or on its boundary (edges and vertices count as inside). Fewer than three
 * points: never inside. */
bool point_in_polygon(const std::vector<image_point> &polygon, image_point p);

/* The cell grid of the cell motion detector: `columns` x `rows` cells over
 * the whole image, cell 0 at the top left (x = -1, y = 1), numbered row by
 * row. The cell holding p (points on a shared border belong to the cell to
 * the right and below; x = 1 and y = -1 to the last column and row), or -1
 * when p is outside the image. */
int cell_of(image_point p, int columns, int rows);

/* The active cells bitmap of a cell motion rule: ActiveCells is base64 of a
 * PackBits-compressed bitmap, one bit per cell in cell order, the most
 * significant bit of each byte first. Returns false when the text is not
 * valid base64 or PackBits; *cells gets columns * rows flags (cells the
 * bitmap does not reach are inactive). An empty text: every cell active. */
bool decode_active_cells(const std::string &base64, int columns, int rows, std::vector<bool> *cells);

#endif
