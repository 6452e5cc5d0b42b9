// The latency probe finds each marker at the scaled centre of its rectangle.
// These tests check, for the view sizes the mirror serves, that the pixel it
// reads there shows the marker under nearest-neighbour scaling (view pixel v
// shows screen pixel v * screen / view, as the engine samples), and that
// marker colours carry their sequence numbers.
#include "bench/latency/latency_marks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ViewSize {
    const char* name;
    int width;
    int height;
};

const ViewSize viewSizes[] = {
    {"pc 1:1", 1920, 1080},
    {"4:3 fit", 1023, 768},
    {"16:9 fit", 1023, 600},
};

std::vector<LatencyRect> allMarks()
{
    std::vector<LatencyRect> marks = {LATENCY_QUIET_MARK, LATENCY_VIDEO_MARK,
                                      LATENCY_FULL_VIDEO_MARK};
    for (uint32_t seq = 0; seq < LATENCY_TYPING_COLS * LATENCY_TYPING_LINES; ++seq)
        marks.push_back(latency_typingCell(seq));
    return marks;
}

bool inside(int v, int start, int length) { return v >= start && v < start + length; }

TEST(LatencyMarks, ScaledCentreShowsTheMarkerInEveryViewSize)
{
    const std::vector<LatencyRect> marks = allMarks();
    for (const ViewSize& view : viewSizes) {
        for (const LatencyRect& r : marks) {
            const LatencyPoint at = latency_centreInView(r, view.width, view.height);
            ASSERT_LT(at.x, view.width) << view.name;
            ASSERT_LT(at.y, view.height) << view.name;
            const int screenX =
                static_cast<int>(static_cast<int64_t>(at.x) * LATENCY_SCREEN_W / view.width);
            const int screenY =
                static_cast<int>(static_cast<int64_t>(at.y) * LATENCY_SCREEN_H / view.height);
            EXPECT_TRUE(inside(screenX, r.x, r.w) && inside(screenY, r.y, r.h))
                << view.name << ": marker at " << r.x << "," << r.y << " read at screen pixel "
                << screenX << "," << screenY;
        }
    }
}

TEST(LatencyMarks, TypingCellsStayInTheTerminalAndApart)
{
    const LatencyRect first = latency_typingCell(0);
    const LatencyRect last = latency_typingCell(LATENCY_TYPING_COLS * LATENCY_TYPING_LINES - 1);
    EXPECT_LE(last.x + last.w, LATENCY_TERMINAL.x + LATENCY_TERMINAL.w);
    EXPECT_LE(last.y + last.h, LATENCY_TERMINAL.y + LATENCY_TERMINAL.h);
    EXPECT_GE(first.x, LATENCY_TERMINAL.x);
    EXPECT_GE(first.y, LATENCY_TERMINAL.y);
    EXPECT_LE(LATENCY_TERMINAL.y + LATENCY_TERMINAL.h, LATENCY_SCREEN_H);
    const LatencyRect next = latency_typingCell(1);
    EXPECT_EQ(next.x, first.x + first.w);
    const LatencyRect nextLine = latency_typingCell(LATENCY_TYPING_COLS);
    EXPECT_GT(nextLine.y, first.y + first.h);
    // After the last line the text starts again at the top.
    const LatencyRect wrapped = latency_typingCell(LATENCY_TYPING_COLS * LATENCY_TYPING_LINES);
    EXPECT_EQ(wrapped.x, first.x);
    EXPECT_EQ(wrapped.y, first.y);
}

TEST(LatencyMarks, ColourCarriesTheSequenceNumber)
{
    const struct {
        uint32_t seq;
        int32_t expected;
    } cases[] = {{0, 0}, {1, 1}, {499, 499}, {65535, 65535}, {65536, 0}, {70000, 70000 - 65536}};
    for (const auto& c : cases)
        EXPECT_EQ(latency_markSeq(latency_markColour(c.seq)), c.expected) << c.seq;
    EXPECT_EQ(latency_markSeq(LATENCY_TERMINAL_COLOUR), -1);
    EXPECT_EQ(latency_markSeq(0x000000), -1);
}

// A video marker reads back the frame number modulo 256 through an error of
// up to 7 in green and blue and up to the tag slack in red, as JPEG leaves
// it on a flat square; other colours of the scenes are no video marker.
TEST(LatencyMarks, VideoMarkerSurvivesLossyColours)
{
    const int errors[] = {-7, -3, 0, 4, 7};
    for (uint32_t seq : {0u, 1u, 15u, 16u, 170u, 255u, 256u, 1000u}) {
        const uint32_t rgb = latency_videoMarkColour(seq);
        for (int e : errors) {
            const int redError = e * static_cast<int>(LATENCY_VIDEO_TAG_SLACK) / 7;
            const uint32_t r = static_cast<uint32_t>(static_cast<int>(rgb >> 16) + redError);
            const uint32_t g = static_cast<uint32_t>(static_cast<int>(rgb >> 8 & 0xFF) + e);
            const uint32_t b = static_cast<uint32_t>(static_cast<int>(rgb & 0xFF) - e);
            EXPECT_EQ(latency_videoMarkSeq(r << 16 | g << 8 | b), static_cast<int32_t>(seq % 256))
                << seq << " error " << e;
        }
    }
    EXPECT_EQ(latency_videoMarkSeq(LATENCY_TERMINAL_COLOUR), -1);
    for (int y = 0; y < LATENCY_SCREEN_H; y += 7) {
        for (int x = 0; x < LATENCY_SCREEN_W; x += 5) {
            ASSERT_EQ(latency_videoMarkSeq(latency_wallpaper(x, y)), -1) << x << "," << y;
            ASSERT_EQ(
                latency_videoMarkSeq(latency_fullVideoPixel(x, y, static_cast<uint32_t>(x + y))),
                -1)
                << x << "," << y;
        }
    }
}

// The picture the probe expects once a video scene has stopped: the last
// frame with its marker, and the desktop around the 640 x 360 area.
TEST(LatencyMarks, FinalVideoPictureIsTheLastFrame)
{
    const uint32_t last = 749;
    const LatencyRect& mark = LATENCY_FULL_VIDEO_MARK;
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_FULL_VIDEO, mark.x, mark.y, last),
              latency_videoMarkColour(last));
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_FULL_VIDEO, 1000, 900, last),
              latency_fullVideoPixel(1000, 900, last % LATENCY_FULL_VIDEO_LOOP));
    const LatencyRect& area = LATENCY_VIDEO_AREA;
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_VIDEO, area.x + 100, area.y + 50, last),
              latency_videoPixel(100, 50, last));
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_VIDEO, LATENCY_VIDEO_MARK.x, LATENCY_VIDEO_MARK.y,
                                      last),
              latency_videoMarkColour(last));
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_VIDEO, 1800, 1000, last),
              latency_wallpaper(1800, 1000));
    EXPECT_EQ(latency_finalVideoPixel(LATENCY_VIDEO, LATENCY_TYPING_X, LATENCY_TYPING_Y, last),
              LATENCY_TERMINAL_COLOUR);
    // The loop is seamless: frame LOOP is frame 0.
    EXPECT_EQ(latency_fullVideoPixel(123, 456, LATENCY_FULL_VIDEO_LOOP),
              latency_fullVideoPixel(123, 456, 0));
    EXPECT_NE(latency_fullVideoPixel(123, 456, 1), latency_fullVideoPixel(123, 456, 0));
}

// Where no marker has been drawn yet the probe must see none: the wallpaper
// never carries the marker red.
TEST(LatencyMarks, WallpaperIsNoMarker)
{
    for (int y = 0; y < LATENCY_SCREEN_H; y += 7)
        for (int x = 0; x < LATENCY_SCREEN_W; x += 5)
            ASSERT_EQ(latency_markSeq(latency_wallpaper(x, y)), -1) << x << "," << y;
}

}  // namespace
