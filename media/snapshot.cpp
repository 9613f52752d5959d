// The snapshot image behind GetSnapshotUri: the video source's frame (flat
// gray: the device streams no video) with a figure drawn for each object a
// rule provider sees, centred on where it is, encoded as a grayscale JPEG
// by libjpeg. Plain drawing, one image row at a time: the cost grows with
// the image's rows and the objects' area, never with a client's request.
#include "snapshot.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int FRAME_GRAY = 128;   // the frame's level (#808080)
constexpr int FIGURE_GRAY = 24;   // the figure: dark...
constexpr int OUTLINE_GRAY = 255; // ...with a white outline, seen on any frame
constexpr int QUALITY = 80;

// A figure's parts as round-ended strokes, in units of its height, (0, 0)
// being the object's point: head, body, arms, legs (a walker mid-stride).
struct stroke {
    double x0, y0, x1, y1, r;
};
constexpr stroke FIGURE[] = {
    {0, -0.38, 0, -0.38, 0.11},    {0, -0.24, 0.02, 0.08, 0.075},   {0, -0.2, -0.15, 0.0, 0.045},
    {0, -0.2, 0.16, -0.04, 0.045}, {0.02, 0.08, -0.13, 0.45, 0.05}, {0.02, 0.08, 0.16, 0.45, 0.05},
};
constexpr double FIGURE_HEIGHT = 0.16; // of the image's height
constexpr double FIGURE_REACH = 0.5;   // every part lies within this of the point, in heights

double segment_distance(double px, double py, const stroke &s)
{
    double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? std::clamp(((px - s.x0) * dx + (py - s.y0) * dy) / len2, 0.0, 1.0) : 0;
    return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

// One object's figure in pixels: its point and height.
struct figure {
    double cx, cy, h;
};

// Draws the figures' pixels of row y into row (width bytes).
void draw_row(unsigned char *row, int width, int y, const std::vector<figure> &figures, double outline_px)
{
    for (const figure &f : figures) {
        double reach = f.h * FIGURE_REACH + outline_px;
        if (y < f.cy - reach || y > f.cy + reach)
            continue;
        int x0 = std::max(0, int(std::floor(f.cx - reach))),
            x1 = std::min(width - 1, int(std::ceil(f.cx + reach)));
        for (int x = x0; x <= x1; x++) {
            double px = (x + 0.5 - f.cx) / f.h, py = (y + 0.5 - f.cy) / f.h;
            double inside = 1e9; // distance outside the figure's edge, in pixels (< 0 inside)
            for (const stroke &s : FIGURE)
                inside = std::min(inside, (segment_distance(px, py, s) - s.r) * f.h);
            double fill = std::clamp(0.5 - inside, 0.0, 1.0);
            double ring = std::clamp(0.5 - (inside - outline_px), 0.0, 1.0);
            double v = row[x] * (1 - ring) + OUTLINE_GRAY * ring;
            row[x] = (unsigned char)std::lround(v * (1 - fill) + FIGURE_GRAY * fill);
        }
    }
}

// One image being encoded. What libjpeg changes lives here, outside the
// frame that calls setjmp, so that it is still known after a longjmp back.
struct encoding {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    jmp_buf back;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    int width = 0, height = 0;
    const std::vector<figure> *figures = nullptr;
    double outline_px = 0;
    std::vector<unsigned char> row; // one row of the image
    ~encoding()
    {
        jpeg_destroy_compress(&c);
        free(buffer);
    }
};

void on_jpeg_error(j_common_ptr c)
{
    longjmp(static_cast<encoding *>(c->client_data)->back, 1);
}

// Nothing here needs destroying: a longjmp may leave it at any libjpeg call.
void encode(encoding *e)
{
    jpeg_compress_struct &c = e->c;
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &e->buffer, &e->size);
    c.image_width = static_cast<JDIMENSION>(e->width);
    c.image_height = static_cast<JDIMENSION>(e->height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, QUALITY, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < e->height; y++) {
        std::fill(e->row.begin(), e->row.end(), (unsigned char)FRAME_GRAY);
        draw_row(e->row.data(), e->width, y, *e->figures, e->outline_px);
        JSAMPROW rows[1] = {e->row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
}

// libjpeg reports a failure by calling error_exit, which must not return:
// it jumps back here. Nothing of this frame changes after setjmp.
bool encode_guarded(encoding *e)
{
    if (setjmp(e->back))
        return false;
    encode(e);
    return true;
}

} // namespace

std::string trt_snapshot_jpeg(int width, int height, const std::vector<analytics_object> &objects)
{
    if (width <= 0 || height <= 0 || width > 65500 || height > 65500)
        width = height = 8;
    std::vector<figure> figures;
    for (const analytics_object &o : objects)
        if (o.x >= -1 && o.x <= 1 && o.y >= -1 && o.y <= 1) // also false for NaN
            figures.push_back({(o.x + 1) / 2 * width, (1 - o.y) / 2 * height, FIGURE_HEIGHT * height});
    std::unique_ptr<encoding> e(new encoding()); // zeroed: destroying it before jpeg_create is harmless
    e->width = width;
    e->height = height;
    e->figures = &figures;
    e->row.resize(static_cast<size_t>(width));
    e->outline_px = std::max(1.5, height / 360.0);
    e->c.err = jpeg_std_error(&e->errors);
    e->c.client_data = e.get();
    e->errors.error_exit = on_jpeg_error;
    if (!encode_guarded(e.get()))
        return {}; // only out of memory: nothing else libjpeg checks can fail here
    return std::string(reinterpret_cast<const char *>(e->buffer), e->size);
}
