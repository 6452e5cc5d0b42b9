// Frame check: band step, sampling, marks, forced fill, pixel translation.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"
#include "tests/vnc/session_view.h"

using enginetest::viewerOf;


using namespace enginetest;

namespace {

// The fourth byte of a 32-bit pixel in the usual layouts: no colour, sent as 1s.
constexpr uint32_t UNUSED_BYTE = 0xFF000000u;

class FrameCheck : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override { resetEngine(e); }
    void TearDown() override { resetEngine(e); }

    // A display of the given sizes, a source frame and a viewer attached.
    void setUpDisplay(int32_t srcW, int32_t srcH, int32_t vW, int32_t vH,
                      const ClientPixelFormat& format, int32_t srcBpp = 32)
    {
        source().resize(srcW, srcH, 0);
        vnc_setDisplay(e, srcH, srcW, srcBpp, vH, vW);
        vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
        attachViewer(e, format, true);
    }

    uint32_t prevAt(int32_t x, int32_t y)
    {
        uint32_t v;
        memcpy(&v, e.screen.prevFrame + (static_cast<size_t>(y) * e.screen.vWidth + x) * 4, 4);
        return v;
    }
    // The 32-bit pixel of vFrame at (x, y), for viewers with 32 bits per pixel.
    uint32_t vFrame32(int32_t x, int32_t y)
    {
        uint32_t v;
        memcpy(&v, viewerOf(e).vFrame + (static_cast<size_t>(y) * e.screen.vWidth + x) * 4, 4);
        return v;
    }
    std::vector<int> markedBands()
    {
        std::vector<int> out;
        for (size_t b = 0; b < viewerOf(e).dirtyBands.size(); ++b)
            if (viewerOf(e).dirtyBands[b])
                out.push_back(static_cast<int>(b));
        return out;
    }
};

// Rows covered by one check: every sample differs from prevFrame, so the
// rows whose prevFrame entries changed are the rows the check covered.
struct RowsCovered {
    int32_t first, end, scanBandAfter;
    bool operator==(const RowsCovered&) const = default;
};

RowsCovered runOneCheck(VncEngine& e)
{
    memset(e.screen.prevFrame, 0, static_cast<size_t>(e.screen.vWidth) * e.screen.vHeight * 4);
    vnc_checkFrame(e, viewerOf(e), 0);
    int32_t first = -1, end = -1;
    for (int32_t y = 0; y < e.screen.vHeight; ++y) {
        uint32_t v;
        memcpy(&v, e.screen.prevFrame + static_cast<size_t>(y) * e.screen.vWidth * 4, 4);
        if (v != 0 && first < 0)
            first = y;
        if (v != 0)
            end = y + 1;
    }
    return {first, end, viewerOf(e).scanBand};
}

TEST_F(FrameCheck, BandStepOfTheProgressiveScan)
{
    struct Case {
        int32_t vHeight, scanBand;
        std::vector<RowsCovered> checks;
    };
    const Case cases[] = {
        {120, 0, {{0, 50, 1}, {50, 100, 2}, {100, 120, -1}, {0, 120, -1}}},
        {100, 1, {{50, 100, -1}, {0, 100, -1}}},
        {40, 0, {{0, 40, -1}}},
        {50, 0, {{0, 50, -1}}},
        {120, 5, {{0, 50, 1}, {50, 100, 2}}},  // a band past the end restarts at band 0
        {30, 3, {{0, 30, -1}}},                // ... and ends at once on a short display
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vHeight " << c.vHeight << " from band " << c.scanBand);
        setUpDisplay(8, c.vHeight, 8, c.vHeight, captureLayout());
        std::fill(source().pixels.begin(), source().pixels.end(), 0xFFFFFFFFu);
        viewerOf(e).scanBand = c.scanBand;
        for (const RowsCovered& want : c.checks) {
            RowsCovered got = runOneCheck(e);
            EXPECT_EQ(got.first, want.first);
            EXPECT_EQ(got.end, want.end);
            EXPECT_EQ(got.scanBandAfter, want.scanBandAfter);
        }
    }
}

TEST_F(FrameCheck, NearestNeighbourSamplingTruncates)
{
    setUpDisplay(1920, 1080, 600, 400, captureLayout());
    Source& s = source();
    for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x)
            s.at(x, y) = 0x80000000u | (static_cast<uint32_t>(y) << 12) | static_cast<uint32_t>(x);
    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 1), 1);
    // Row 399 reads source row 1077, column 599 reads source column 1916.
    // The viewer gets the fourth byte, which carries no colour, as 0xFF.
    EXPECT_EQ(vFrame32(599, 399), s.at(1916, 1077) | UNUSED_BYTE);
    EXPECT_EQ(prevAt(599, 399), s.at(1916, 1077));
    EXPECT_EQ(vFrame32(1, 1), s.at(3, 2) | UNUSED_BYTE);
    EXPECT_EQ(vFrame32(0, 0), s.at(0, 0) | UNUSED_BYTE);

    // A change at a column that the scaling skips is not seen.
    viewerOf(e).changeCount = 0;
    std::fill(viewerOf(e).dirtyBands.begin(), viewerOf(e).dirtyBands.end(), 0);
    s.at(1, 0) ^= 0xFF;
    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 0);
    EXPECT_EQ(viewerOf(e).changeCount, 0);
    EXPECT_TRUE(markedBands().empty());
}

TEST_F(FrameCheck, EqualSizesSampleEveryPixelOnce)
{
    setUpDisplay(37, 23, 37, 23, captureLayout());
    Source& s = source();
    for (size_t i = 0; i < s.pixels.size(); ++i)
        s.pixels[i] = 0x40000000u + static_cast<uint32_t>(i) * 2654435761u % 0x3FFFFFFF;
    vnc_checkFrame(e, viewerOf(e), 1);
    std::vector<uint32_t> expected = s.pixels;
    for (uint32_t& p : expected)
        p |= UNUSED_BYTE;
    EXPECT_EQ(memcmp(viewerOf(e).vFrame, expected.data(), expected.size() * 4), 0);
}

TEST_F(FrameCheck, ChangedRowsMarkTheirBand)
{
    struct Case {
        int32_t row, band;
    };
    const Case cases[] = {{149, 2}, {150, 3}, {0, 0}, {399, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        setUpDisplay(600, 400, 600, 400, captureLayout());
        vnc_checkFrame(e, viewerOf(e), 1);
        std::fill(viewerOf(e).dirtyBands.begin(), viewerOf(e).dirtyBands.end(), 0);
        viewerOf(e).changeCount = 3;
        source().at(10, c.row) = bgrx(1, 2, 3);
        EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 0);
        EXPECT_EQ(markedBands(), std::vector<int>{c.band});
        EXPECT_EQ(viewerOf(e).changeCount, 4);
        EXPECT_EQ(vFrame32(10, c.row), bgrx(1, 2, 3, 0xFF));

        // Nothing changed since: marks and count stay as they were.
        EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 0);
        EXPECT_EQ(markedBands(), std::vector<int>{c.band});
        EXPECT_EQ(viewerOf(e).changeCount, 4);
    }
}

// A forced check (a new viewer, format or list) compares the screen, then
// translates all of the compared frame for the viewer and marks all of it,
// whether a pixel changed or not.
TEST_F(FrameCheck, ForcedCheckMarksAndTranslatesTheWholeFrame)
{
    setUpDisplay(100, 200, 100, 200, captureLayout());
    std::fill(source().pixels.begin(), source().pixels.end(), 0x01010101u);
    source().at(5, 120) = bgrx(9, 9, 9);
    vnc_checkFrame(e, viewerOf(e), 1);
    vnc_clearMarks(viewerOf(e));
    viewerOf(e).lastCheckMs = vl_nowMs() - 5000;
    viewerOf(e).fullRefresh = 1;
    viewerOf(e).scanBand = 2;

    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 1);
    EXPECT_EQ(viewerOf(e).fullRefresh, 0);
    EXPECT_EQ(viewerOf(e).changeCount, 255);
    EXPECT_EQ(viewerOf(e).scanBand, -1);
    EXPECT_LT(vl_nowMs() - viewerOf(e).lastCheckMs, 5000u);  // the check's time
    EXPECT_EQ(markedBands(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(vFrame32(0, 0), 0xFF010101u);
    EXPECT_EQ(vFrame32(5, 120), bgrx(9, 9, 9, 0xFF));
}

// A pixel equal to the fill pattern is not counted by a forced check, so the
// fill must already show that pixel's colour in the viewer's format.
TEST_F(FrameCheck, UncountedFillPatternPixelShowsItsOwnColour)
{
    struct Case {
        const char* name;
        ClientPixelFormat format;
        std::vector<uint8_t> bytes;  // the translation of blue, green, red 1 and a fourth byte 1
    };
    const Case cases[] = {
        {"capture layout", captureLayout(), {0x01, 0x01, 0x01, 0xFF}},
        {"red at shift 0", redShift0(), {0x01, 0x01, 0x01, 0xFF}},
        {"565", rgb565(), {0x00, 0x00}},
        {"233", bgr233(), {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUpDisplay(2, 1, 2, 1, c.format);
        source().at(0, 0) = 0x01010101u;
        source().at(1, 0) = bgrx(9, 9, 9);
        EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 1), 1);
        const size_t n = c.bytes.size();
        EXPECT_EQ(std::vector<uint8_t>(viewerOf(e).vFrame, viewerOf(e).vFrame + n), c.bytes);
    }
}

// Translation of single pixels into the viewer's format, as bytes in vFrame.
struct TranslateCase {
    const char* name;
    ClientPixelFormat format;
    uint32_t pixel;  // capture layout
    std::vector<uint8_t> bytes;
};

TEST_F(FrameCheck, TranslatesIntoTheViewersFormat)
{
    const uint32_t mixed = bgrx(0x12, 0x34, 0x56, 0x78);
    const TranslateCase cases[] = {
        {"capture layout copies", captureLayout(), mixed, {0x56, 0x34, 0x12, 0xFF}},
        {"red at shift 0", redShift0(), mixed, {0x12, 0x34, 0x56, 0xFF}},
        {"red at shift 0, pure red", redShift0(), bgrx(255, 0, 0), {0xFF, 0x00, 0x00, 0xFF}},
        {"32 big endian",
         makeFormat(32, 1, 255, 255, 255, 16, 8, 0),
         mixed,
         {0xFF, 0x12, 0x34, 0x56}},
        {"32 big endian red 0",
         makeFormat(32, 1, 255, 255, 255, 0, 8, 16),
         mixed,
         {0xFF, 0x56, 0x34, 0x12}},
        {"32 with channels at 8, 16, 24",
         makeFormat(32, 0, 255, 255, 255, 24, 16, 8),
         mixed,
         {0xFF, 0x56, 0x34, 0x12}},
        {"565", rgb565(), mixed, {0x8A, 0x11}},
        {"565 big endian", makeFormat(16, 1, 31, 63, 31, 11, 5, 0), mixed, {0x11, 0x8A}},
        {"565 big endian blue",
         makeFormat(16, 1, 31, 63, 31, 11, 5, 0),
         bgrx(0, 0, 255),
         {0x00, 0x1F}},
        {"555 white", makeFormat(16, 0, 31, 31, 31, 10, 5, 0), bgrx(255, 255, 255), {0xFF, 0xFF}},
        {"555 black", makeFormat(16, 0, 31, 31, 31, 10, 5, 0), bgrx(0, 0, 0), {0x00, 0x80}},
        {"233", bgr233(), mixed, {0x48}},
        {"233 magenta gives 199", bgr233(), bgrx(255, 0, 255), {199}},
        {"233 red", bgr233(), bgrx(255, 0, 0), {0x07}},
    };
    for (const TranslateCase& c : cases) {
        SCOPED_TRACE(c.name);
        setUpDisplay(3, 1, 3, 1, c.format);
        source().at(0, 0) = 0;
        source().at(1, 0) = c.pixel;
        source().at(2, 0) = 0;
        vnc_checkFrame(e, viewerOf(e), 1);
        const size_t n = c.bytes.size();
        ASSERT_EQ(static_cast<size_t>(viewerOf(e).fbSize), 3 * n);
        std::vector<uint8_t> got(viewerOf(e).vFrame + n, viewerOf(e).vFrame + 2 * n);
        EXPECT_EQ(got, c.bytes);
    }
}

TEST_F(FrameCheck, UnusedBitsAreThoseOfNoChannel)
{
    const struct {
        const char* name;
        ClientPixelFormat format;
        uint32_t unused;
    } cases[] = {
        {"capture layout", captureLayout(), 0xFF000000u},
        {"red at shift 0", redShift0(), 0xFF000000u},
        {"channels at 8, 16, 24", makeFormat(32, 0, 255, 255, 255, 24, 16, 8), 0x000000FFu},
        {"10 bits each", makeFormat(32, 0, 1023, 1023, 1023, 20, 10, 0), 0xC0000000u},
        {"565", rgb565(), 0},
        {"555", makeFormat(16, 0, 31, 31, 31, 10, 5, 0), 0x8000u},
        {"444", makeFormat(16, 0, 15, 15, 15, 8, 4, 0), 0xF000u},
        {"233", bgr233(), 0},
        {"222", makeFormat(8, 0, 3, 3, 3, 4, 2, 0), 0xC0u},
        {"maximum 5 takes 3 bits", makeFormat(8, 0, 5, 5, 1, 0, 3, 6), 0x80u},
        {"24 bits per pixel", makeFormat(24, 0, 255, 255, 255, 16, 8, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vnc_unusedBits(c.format), c.unused);
    }
}

TEST_F(FrameCheck, TranslatesFromASixteenBitSource)
{
    struct Case {
        const char* name;
        ClientPixelFormat format;
        uint16_t pixel;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"565 copies", rgb565(), 0x1234, {0x34, 0x12}},
        {"to capture layout", captureLayout(), 0xF800, {0x00, 0x00, 0xFF, 0xFF}},
        {"to red at shift 0", redShift0(), 0x001F, {0x00, 0x00, 0xFF, 0xFF}},
        {"to 233", bgr233(), 0x07E0, {0x38}},
        {"565 big endian", makeFormat(16, 1, 31, 63, 31, 11, 5, 0), 0x1234, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetEngine(e);
        vnc_setDisplay(e, 1, 2, 16, 1, 2);
        static uint16_t pixels[2];
        pixels[0] = 0x0101;  // the fill pattern of a 16-bit source: not a change
        pixels[1] = c.pixel;
        e.screen.srcFrame = reinterpret_cast<uint8_t*>(pixels);
        attachViewer(e, c.format, false);
        EXPECT_EQ(viewerOf(e).colourTable, nullptr);
        vnc_checkFrame(e, viewerOf(e), 1);
        const size_t n = c.bytes.size();
        std::vector<uint8_t> got(viewerOf(e).vFrame + n, viewerOf(e).vFrame + 2 * n);
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(viewerOf(e).dirtyBands[0], 1);
    }
}

TEST_F(FrameCheck, RebuildsAColourTableThatDoesNotMatchTheFormat)
{
    setUpDisplay(2, 1, 2, 1, bgr233());
    source().at(1, 0) = bgrx(255, 0, 255);
    // The viewer is served in another format without a new table: the check
    // must not translate with the table of the old format.
    viewerOf(e).clientFormat = rgb565();
    free(viewerOf(e).vFrame);
    viewerOf(e).fbSize = 4;
    viewerOf(e).vFrame = static_cast<uint8_t*>(malloc(4));
    vnc_checkFrame(e, viewerOf(e), 1);
    EXPECT_EQ(viewerOf(e).vFrame[2], 0x1F);
    EXPECT_EQ(viewerOf(e).vFrame[3], 0xF8);
    EXPECT_EQ(viewerOf(e).savedFormat[1], 31);

    // And with no table at all.
    free(viewerOf(e).colourTable);
    viewerOf(e).colourTable = nullptr;
    viewerOf(e).clientFormat = redShift0();
    free(viewerOf(e).vFrame);
    viewerOf(e).fbSize = 8;
    viewerOf(e).vFrame = static_cast<uint8_t*>(malloc(8));
    vnc_checkFrame(e, viewerOf(e), 1);
    EXPECT_NE(viewerOf(e).colourTable, nullptr);
    EXPECT_EQ(viewerOf(e).vFrame[4], 0xFF);
    EXPECT_EQ(viewerOf(e).vFrame[5], 0x00);
    EXPECT_EQ(viewerOf(e).vFrame[6], 0xFF);
}

TEST_F(FrameCheck, UnservablePixelSizesAndMissingBuffersCompareNothing)
{
    setUpDisplay(100, 100, 100, 100, makeFormat(24, 0, 255, 255, 255, 16, 8, 0));
    std::fill(source().pixels.begin(), source().pixels.end(), bgrx(1, 2, 3));
    viewerOf(e).lastCheckMs = vl_nowMs() - 5000;
    viewerOf(e).scanBand = 0;
    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 0);
    EXPECT_TRUE(markedBands().empty());
    EXPECT_LT(vl_nowMs() - viewerOf(e).lastCheckMs, 5000u);
    EXPECT_EQ(viewerOf(e).scanBand, 1);

    // A viewer that asks for updates before its pixel format: no buffers.
    resetEngine(e);
    source().resize(100, 100, bgrx(1, 2, 3));
    vnc_setDisplay(e, 100, 100, 32, 100, 100);
    vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
    viewerOf(e).fullRefresh = 1;
    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 1);
    EXPECT_TRUE(markedBands().empty());
}

}  // namespace
