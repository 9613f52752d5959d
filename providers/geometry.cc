/* Plane geometry in normalized image coordinates (geometry.h). */
#include "geometry.h"

#include <glib.h>

#include <cmath>

namespace {

/* Twice the signed area of a, b, c: > 0 when c is left of a->b. */
double cross(image_point a, image_point b, image_point c)
{
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

int sign(double v)
{
    const double eps = 1e-12;
    return v > eps ? 1 : v < -eps ? -1 : 0;
}

bool on_segment(image_point a, image_point b, image_point p)
{
    return sign(cross(a, b, p)) == 0 && std::fmin(a.x, b.x) - 1e-12 <= p.x &&
           p.x <= std::fmax(a.x, b.x) + 1e-12 && std::fmin(a.y, b.y) - 1e-12 <= p.y &&
           p.y <= std::fmax(a.y, b.y) + 1e-12;
}

} // namespace

crossing segment_crossing(image_point a, image_point b, image_point p, image_point q)
{
    if (a.x == b.x && a.y == b.y)
        return crossing::NONE;
    int sp = sign(cross(a, b, p));
    int sq = sign(cross(a, b, q));
    if (sp == 0 || sq == 0 || sp == sq)
        return crossing::NONE;
    /* p and q on opposite sides of the line: the step meets the segment
     * when a and b are not both strictly on one side of the step. */
    int sa = sign(cross(p, q, a));
    int sb = sign(cross(p, q, b));
    if (sa != 0 && sa == sb)
        return crossing::NONE;
    return sq > 0 ? crossing::TO_LEFT : crossing::TO_RIGHT;
}

crossing polyline_crossing(const std::vector<image_point> &line, image_point p, image_point q)
{
    for (size_t i = 0; i + 1 < line.size(); i++) {
        crossing c = segment_crossing(line[i], line[i + 1], p, q);
        if (c != crossing::NONE)
            return c;
    }
    return crossing::NONE;
}

bool on_polyline(const std::vector<image_point> &line, image_point p)
{
    for (size_t i = 0; i + 1 < line.size(); i++)
        if (on_segment(line[i], line[i + 1], p))
            return true;
    return false;
}

bool point_in_polygon(const std::vector<image_point> &poly, image_point p)
{
    size_t n = poly.size();
    if (n < 3)
        return false;
    for (size_t i = 0; i < n; i++)
        if (on_segment(poly[i], poly[(i + 1) % n], p))
            return true;
    /* Even-odd rule with a ray to the right; an edge counts when it has one
     * end strictly above p and the other at or below (vertices on the ray
     * are counted once). */
    bool inside = false;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        image_point a = poly[i], b = poly[j];
        if ((a.y > p.y) != (b.y > p.y)) {
            double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
            if (p.x < x)
                inside = !inside;
        }
    }
    return inside;
}

int cell_of(image_point p, int columns, int rows)
{
    if (columns <= 0 || rows <= 0 || !(p.x >= -1 && p.x <= 1 && p.y >= -1 && p.y <= 1))
        return -1;
    int col = int(std::floor((p.x + 1) / 2 * columns));
    int row = int(std::floor((1 - p.y) / 2 * rows));
    if (col >= columns)
        col = columns - 1;
    if (row >= rows)
        row = rows - 1;
    return row * columns + col;
}

bool decode_active_cells(const std::string &text, int columns, int rows, std::vector<bool> *cells)
{
    size_t total = size_t(columns > 0 ? columns : 0) * size_t(rows > 0 ? rows : 0);
    cells->assign(total, text.empty());
    if (text.empty())
        return true;
    for (char c : text)
        if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=' && !g_ascii_isspace(c))
            return false;
    gsize len = 0;
    guchar *raw = g_base64_decode(text.c_str(), &len);
    std::vector<unsigned char> bits;
    bool ok = true;
    for (gsize i = 0; i < len && ok;) {
        signed char h = static_cast<signed char>(raw[i++]);
        if (h >= 0) { /* h + 1 literal bytes */
            if (i + size_t(h) + 1 > len)
                ok = false;
            else {
                bits.insert(bits.end(), raw + i, raw + i + h + 1);
                i += size_t(h) + 1;
            }
        } else if (h != -128) { /* 1 - h copies of the next byte */
            if (i >= len)
                ok = false;
            else
                bits.insert(bits.end(), size_t(1 - h), raw[i++]);
        }
    }
    g_free(raw);
    if (!ok)
        return false;
    for (size_t c = 0; c < total && c / 8 < bits.size(); c++)
        (*cells)[c] = (bits[c / 8] >> (7 - c % 8)) & 1;
    return true;
}

image_point bounds_to_normalized(const video_bounds &b, image_point pixel)
{
    return {2 * (pixel.x - b.x) / b.width - 1, 1 - 2 * (pixel.y - b.y) / b.height};
}

image_point normalized_to_bounds(const video_bounds &b, image_point p)
{
    return {b.x + (p.x + 1) / 2 * b.width, b.y + (1 - p.y) / 2 * b.height};
}
