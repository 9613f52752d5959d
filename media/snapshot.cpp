// The still image behind GetSnapshotUri: a baseline JPEG of one gray level,
// generated here (every 8x8 block has DC difference 0 and no AC
// coefficient, so one one-bit code per Huffman table suffices).
#include "media_service.h"

std::string trt_snapshot_jpeg(int width, int height)
{
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535)
        width = height = 8;
    std::string j;
    auto put = [&j](std::initializer_list<int> bytes) {
        for (int b : bytes)
            j.push_back(static_cast<char>(b));
    };
    put({0xFF, 0xD8});                   // SOI
    put({0xFF, 0xDB, 0x00, 0x43, 0x00}); // DQT, table 0
    j.append(64, '\x01');
    put({0xFF, 0xC0, 0x00, 0x0B, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 0x01, 0x01, 0x11,
         0x00});                   // SOF0, one component
    put({0xFF, 0xC4, 0x00, 0x26}); // DHT
    put({0x00, 0x01});             // DC table 0: one code of length 1
    j.append(15, '\0');
    put({0x00});       // ... for category 0
    put({0x10, 0x01}); // AC table 0: one code of length 1
    j.append(15, '\0');
    put({0x00});                                                       // ... for end of block
    put({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}); // SOS
    long blocks = static_cast<long>((width + 7) / 8) * ((height + 7) / 8);
    long bits = blocks * 2; // "0" (DC) "0" (EOB) per block
    j.append(static_cast<size_t>(bits / 8), '\0');
    if (bits % 8)
        j.push_back(static_cast<char>(0xFF >> (bits % 8))); // padded with one-bits
    put({0xFF, 0xD9});                                      // EOI
    return j;
}
