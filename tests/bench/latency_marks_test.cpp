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
    std::vector<LatencyRect> marks = {LATENCY_QUIET_MARK, LATENCY_VIDEO_MARK};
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
            const int screenX = static_cast<int>(static_cast<int64_t>(at.x) * LATENCY_SCREEN_W / view.width);
            const int screenY = static_cast<int>(static_cast<int64_t>(at.y) * LATENCY_SCREEN_H / view.height);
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

// Where no marker has been drawn yet the probe must see none: the wallpaper
// never carries the marker red.
TEST(LatencyMarks, WallpaperIsNoMarker)
{
    for (int y = 0; y < LATENCY_SCREEN_H; y += 7)
        for (int x = 0; x < LATENCY_SCREEN_W; x += 5)
            ASSERT_EQ(latency_markSeq(latency_wallpaper(x, y)), -1) << x << "," << y;
}

}  // namespace
