// Snapshots keep the colours whatever 32-bit layout the framebuffer has.
#include "tests/receiver/receiver_process.h"
#include "tests/receiver/test_rfb_server.h"
#include "tools/receiver/rcv_viewer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The shifts give positions within the 32-bit value, and bigEndian says how that value is stored.
// Both are needed to know the bytes: rgbx_le and rgbx_be have different shifts but the same order
// in memory, red first.
struct Layout {
    const char* name;
    int redShift, greenShift, blueShift, bigEndian;
};

TEST(RcvWritePng, ColoursSurviveEveryPixelLayout)
{
    const Layout layouts[] = {
        {"rgbx_le", 0, 8, 16, 0},
        {"bgrx_le", 16, 8, 0, 0},
        {"xrgb_be", 16, 8, 0, 1},
        {"rgbx_be", 24, 16, 8, 1},
    };
    const int width = 7, height = 5;  // odd sizes catch row pitch errors
    std::vector<uint32_t> picture = testPicture(width, height, 3);
    TempDir dir;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::vector<uint8_t> frame;
        for (uint32_t rgb : picture) {
            // For 0x112233, bgrx_le gives the value 0x00112233, stored as 33 22 11 00. With
            // rgbx_le the value is 0x00332211, stored as 11 22 33 00.
            uint32_t v = (rgb >> 16 & 0xFF) << l.redShift | (rgb >> 8 & 0xFF) << l.greenShift |
                         (rgb & 0xFF) << l.blueShift;
            for (int i = 0; i < 4; ++i) {
                frame.push_back(static_cast<uint8_t>(v >> (l.bigEndian ? 24 - 8 * i : 8 * i)));
            }
        }
        const std::string path = dir.path() + "/" + l.name + ".png";
        ASSERT_EQ(rcv_writePng(path, frame.data(), width, height, l.redShift, l.greenShift,
                               l.blueShift, l.bigEndian),
                  1);
        int w = 0, h = 0;
        std::vector<uint32_t> pixels;
        ASSERT_TRUE(readPng(path, &w, &h, &pixels));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_TRUE(pixels == picture);
    }
    // Only the finished files remain: no temporary file is left behind.
    EXPECT_EQ(dir.files().size(), std::size(layouts));
    // Here the picture serves only as a readable buffer of the right size, 7 * 5 * 4 = 140 bytes.
    // The write must fail because the directory does not exist.
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(picture.data());
    EXPECT_EQ(rcv_writePng(dir.path() + "/missing/x.png", frame, width, height, 0, 8, 16, 0), 0);
}

}  // namespace
