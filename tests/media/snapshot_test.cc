// The snapshot image read back with libjpeg: the frame's gray, and each
// object's figure dark at its point with a light outline around it, where
// the normalized coordinates put it, clipped at the image's edges.
#include "snapshot.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>

namespace {

struct image {
    int width = 0, height = 0, components = 0;
    std::vector<unsigned char> pixels;
    int at(int x, int y) const { return pixels[(size_t(y) * width + x) * components]; }
};

image decode(const std::string &jpeg)
{
    image out;
    jpeg_decompress_struct d;
    jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    EXPECT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&d);
    out.width = int(d.output_width);
    out.height = int(d.output_height);
    out.components = d.output_components;
    out.pixels.resize(size_t(out.width) * out.height * out.components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &out.pixels[size_t(d.output_scanline) * out.width * out.components];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

bool gray(int v)
{
    return v > 118 && v < 138;
}

TEST(SnapshotImage, StillFrameIsGrayAtTheSourceSize)
{
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{8, 8}, std::pair{333, 101}}) {
        image i = decode(trt_snapshot_jpeg(w, h, {}));
        ASSERT_EQ(i.width, w);
        ASSERT_EQ(i.height, h);
        for (int y = 0; y < h; y += 7)
            for (int x = 0; x < w; x += 7)
                ASSERT_TRUE(gray(i.at(x, y))) << x << "," << y << ": " << i.at(x, y);
    }
}

TEST(SnapshotImage, FiguresAreDrawnWhereTheObjectsAre)
{
    // (-0.5, 0.5) is at (320, 180) of 1280 x 720; (0.75, -0.5) at (1120, 540).
    image i = decode(trt_snapshot_jpeg(1280, 720, {{-0.5, 0.5}, {0.75, -0.5}}));
    for (auto [x, y] : {std::pair{320, 180}, std::pair{1120, 540}}) {
        EXPECT_LT(i.at(x, y), 60) << "the body at " << x << "," << y;
        EXPECT_LT(i.at(x, y - 44), 60) << "the head above it"; // 0.38 of a figure 115 px high
        // Walking up from the head, the outline (light) comes before the frame.
        int brightest = 0;
        for (int up = 56; up < 70; up++)
            brightest = std::max(brightest, i.at(x, y - up));
        EXPECT_GT(brightest, 200) << "the outline above the head";
        EXPECT_TRUE(gray(i.at(x, y - 90)));
        EXPECT_TRUE(gray(i.at(x + 60, y)));
    }
    EXPECT_TRUE(gray(i.at(640, 360)));
    EXPECT_TRUE(gray(i.at(320, 540)));
}

TEST(SnapshotImage, FiguresAtTheEdgesAreClipped)
{
    image i = decode(trt_snapshot_jpeg(640, 360, {{-1, 1}, {1, -1}, {1, 1}, {-1, -1}}));
    EXPECT_EQ(i.width, 640);
    EXPECT_LT(i.at(0, 0), 60);
    EXPECT_LT(i.at(639, 359), 60);
    EXPECT_TRUE(gray(i.at(320, 180)));
}

} // namespace
