// Update encoder: runs and rectangles, framing, send pieces, threshold and
// the handling of sends that fail or stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "common/vl_log.h"
#include "engine_test_util.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_encoding.h"

using enginetest::viewerOf;


using namespace enginetest;

namespace {

class Encoder : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override
    {
        resetEngine(e);
        recordSends();
    }
    void TearDown() override { resetEngine(e); }

    // A display whose vFrame holds a recognisable pattern: each row's bytes
    // carry the row number, so a rectangle's rows can be told apart.
    void setUpDisplay(int32_t vW, int32_t vH, const ClientPixelFormat& format, bool zlib)
    {
        vnc_setDisplay(e, vH, vW, 32, vH, vW);
        attachViewer(e, format, zlib);
        const int32_t rowBytes = vW * format.bpp / 8;
        for (int32_t y = 0; y < vH; ++y)
            for (int32_t i = 0; i < rowBytes; ++i)
                viewerOf(e).vFrame[y * rowBytes + i] = static_cast<uint8_t>(y * 3 + i % 5);
    }

    void mark(std::initializer_list<int> bands)
    {
        for (int b : bands)
            viewerOf(e).dirtyBands[static_cast<size_t>(b)] = 1;
    }

    bool allClear()
    {
        for (uint8_t m : viewerOf(e).dirtyBands)
            if (m != 0)
                return false;
        return true;
    }

    static std::vector<Rect> decodeOne(int32_t bytesPerPixel)
    {
        Decoder d;
        std::vector<Rect> rects;
        long used = d.parseUpdate(sendLog().bytes, 0, bytesPerPixel, &rects);
        EXPECT_EQ(used, static_cast<long>(sendLog().bytes.size()));
        return rects;
    }

    std::string vFrameRows(int32_t y, int32_t rows)
    {
        const size_t rowBytes = static_cast<size_t>(e.screen.vWidth) *
                                viewerOf(e).clientFormat.bpp / 8;
        return std::string(reinterpret_cast<const char*>(viewerOf(e).vFrame) + y * rowBytes,
                           rows * rowBytes);
    }
};

TEST_F(Encoder, RunsOfMarkedBandsBecomeFullWidthRectangles)
{
    struct Case {
        const char* name;
        int32_t vWidth, vHeight, bpp;
        std::vector<int> bands;
        std::vector<std::pair<uint32_t, uint32_t>> rects;  // y, height
    };
    const Case cases[] = {
        {"bands 0 1 2 and 5", 600, 400, 8, {0, 1, 2, 5}, {{0, 150}, {250, 50}}},
        {"bands 7 and 8 of 420 rows", 600, 420, 16, {7, 8}, {{350, 70}}},
        {"3000 columns", 3000, 400, 8, {0}, {{0, 50}}},
        {"every band", 600, 400, 32, {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 400}}},
        {"alternate bands", 64, 400, 32, {1, 3, 5, 7}, {{50, 50}, {150, 50}, {250, 50}, {350, 50}}},
        {"tall display, last band", 64, 2160, 8, {0, 42, 43}, {{0, 50}, {2100, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetEngine(e);
        recordSends();
        ClientPixelFormat f = c.bpp == 8 ? bgr233() : (c.bpp == 16 ? rgb565() : captureLayout());
        setUpDisplay(c.vWidth, c.vHeight, f, false);
        for (int b : c.bands)
            viewerOf(e).dirtyBands[static_cast<size_t>(b)] = 1;
        viewerOf(e).changeCount = 9;
        enginetest::sendRequested(e, 1);

        std::vector<Rect> rects = decodeOne(c.bpp / 8);
        ASSERT_EQ(rects.size(), c.rects.size());
        for (size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].x, 0u);
            EXPECT_EQ(rects[i].width, static_cast<uint32_t>(c.vWidth));
            EXPECT_EQ(rects[i].y, c.rects[i].first);
            EXPECT_EQ(rects[i].height, c.rects[i].second);
            EXPECT_EQ(rects[i].encoding, 0);
            EXPECT_TRUE(rects[i].pixels == vFrameRows(static_cast<int32_t>(rects[i].y),
                                                      static_cast<int32_t>(rects[i].height)));
        }
        EXPECT_TRUE(allClear());
        EXPECT_EQ(viewerOf(e).changeCount, 0);
    }
}

TEST_F(Encoder, OneRectangleUpdateBytes)
{
    setUpDisplay(600, 400, captureLayout(), true);
    mark({5});
    enginetest::sendRequested(e, 1);

    const std::string& b = sendLog().bytes;
    ASSERT_GE(b.size(), 20u);
    const uint8_t head[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA,
                            0x02, 0x58, 0x00, 0x32, 0x00, 0x00, 0x00, 0x06};
    EXPECT_EQ(b.substr(0, 16), std::string(reinterpret_cast<const char*>(head), 16));
    const uint32_t n = get32(b, 16);
    EXPECT_EQ(b.size(), 20u + n);
    ASSERT_EQ(sendLog().calls.size(), 1u);
    EXPECT_EQ(sendLog().calls[0], static_cast<int32_t>(20 + n));
    // The data start the stream: a zlib header, and they inflate to the band.
    EXPECT_EQ(static_cast<uint8_t>(b[20]), 0x78);
    std::vector<Rect> rects = decodeOne(4);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(rects[0].pixels == vFrameRows(250, 50));
}

TEST_F(Encoder, RawUpdatesLeaveInPiecesOfAtMost1228800Bytes)
{
    struct Case {
        int32_t vWidth, vHeight;
        std::vector<int32_t> calls;
    };
    const Case cases[] = {
        {1023, 768, {1228800, 1228800, 685072}},
        {600, 400, {960016}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vWidth);
        resetEngine(e);
        recordSends();
        setUpDisplay(c.vWidth, c.vHeight, captureLayout(), false);
        for (size_t b = 0; b * 50 < static_cast<size_t>(c.vHeight); ++b)
            viewerOf(e).dirtyBands[b] = 1;
        enginetest::sendRequested(e, 1);
        EXPECT_EQ(sendLog().calls, c.calls);
        std::vector<Rect> rects = decodeOne(4);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].height, static_cast<uint32_t>(c.vHeight));
    }
}

TEST_F(Encoder, UnforcedUpdateWaitsForThreeMarkedBands)
{
    setUpDisplay(64, 400, bgr233(), true);
    mark({1, 4});
    viewerOf(e).changeCount = 6;
    enginetest::sendRequested(e, 0);
    EXPECT_TRUE(sendLog().calls.empty());
    EXPECT_EQ(viewerOf(e).changeCount, 6);
    EXPECT_EQ(viewerOf(e).dirtyBands[1], 1);
    EXPECT_EQ(viewerOf(e).dirtyBands[4], 1);

    mark({6});
    enginetest::sendRequested(e, 0);
    EXPECT_EQ(decodeOne(1).size(), 3u);
    EXPECT_EQ(viewerOf(e).changeCount, 0);
    EXPECT_TRUE(allClear());

    // Forced with nothing marked: nothing leaves, the count still resets.
    sendLog() = SendLog{};
    viewerOf(e).changeCount = 4;
    enginetest::sendRequested(e, 1);
    EXPECT_TRUE(sendLog().calls.empty());
    EXPECT_EQ(viewerOf(e).changeCount, 0);
}

TEST_F(Encoder, ZlibOnlyWithAStagingBuffer)
{
    // A viewer that never listed encoding 6 gets raw rectangles.
    setUpDisplay(64, 100, rgb565(), false);
    mark({0, 1});
    enginetest::sendRequested(e, 1);
    std::vector<Rect> rects = decodeOne(2);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, 0);
    EXPECT_EQ(viewerOf(e).zlibReady, 0);
}

TEST_F(Encoder, SendErrorEndsTheConnection)
{
    struct Case {
        int error;
        const char* log;
    };
    // A peer that is gone is said in one line; any other error as before.
    const Case cases[] = {
        {EIO, "Error in send fame data -1\nViewer dropped: update could not be completed\n"},
        {EPIPE, "Viewer 7 closed the connection during an update\n"},
        {ECONNRESET, "Viewer 7 closed the connection during an update\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        resetEngine(e);
        recordSends();
        setUpDisplay(64, 400, captureLayout(), true);
        viewerOf(e).clientSock = 7;  // not open: the drop closes nothing of ours
        mark({0, 2, 4});
        sendLog().results = {10, -1};  // part of the update leaves, then the error
        sendLog().error = c.error;
        VlLogCapture log;
        enginetest::sendRequested(e, 1);
        EXPECT_EQ(log.text(), c.log);
        EXPECT_EQ(sendLog().calls.size(), 2u);
        EXPECT_EQ(viewerOf(e).connection, nullptr);
        EXPECT_EQ(viewerOf(e).zlibReady, 0);
        EXPECT_FALSE(vnc_outputPending(viewerOf(e)));
        EXPECT_TRUE(allClear());
    }
}

uint32_t fakeNow = 1000;
uint32_t fakeClock() { return fakeNow; }

TEST_F(Encoder, FullSocketKeepsTheUpdateQueuedUntilItLeavesOrStallsTenSeconds)
{
    vl_setClock(fakeClock);
    fakeNow = 1000;
    setUpDisplay(64, 400, captureLayout(), true);
    mark({0, 3});
    sendLog().results = {5, 0};  // five bytes, then the socket is full
    VlLogCapture log;
    enginetest::sendRequested(e, 1);
    EXPECT_NE(viewerOf(e).connection, nullptr);
    EXPECT_TRUE(vnc_outputPending(viewerOf(e)));
    EXPECT_EQ(sendLog().calls.size(), 2u);

    // No new update is made while this one leaves: the marks wait.
    mark({6});
    enginetest::sendRequested(e, 1);
    EXPECT_EQ(sendLog().calls.size(), 2u);
    EXPECT_EQ(viewerOf(e).dirtyBands[6], 1);

    // The socket takes a little now and then: the stall count starts anew.
    fakeNow += 9000;
    sendLog().results = {1, 0};
    EXPECT_EQ(vnc_flushOutput(e, viewerOf(e)), 0);
    fakeNow += 9999;
    EXPECT_EQ(vnc_checkStall(e, viewerOf(e)), 0);
    EXPECT_NE(viewerOf(e).connection, nullptr);

    // Then it takes the rest: the update decodes whole.
    EXPECT_EQ(vnc_flushOutput(e, viewerOf(e)), 1);
    EXPECT_FALSE(vnc_outputPending(viewerOf(e)));
    std::vector<Rect> rects = decodeOne(4);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_TRUE(rects[1].pixels == vFrameRows(150, 50));
    EXPECT_EQ(log.text(), "");

    // A viewer that takes nothing for ten seconds is dropped with its line.
    viewerOf(e).clientSock = 9;
    sendLog().results = {0};
    enginetest::sendRequested(e, 1);
    EXPECT_TRUE(vnc_outputPending(viewerOf(e)));
    fakeNow += 9999;
    EXPECT_EQ(vnc_checkStall(e, viewerOf(e)), 0);
    fakeNow += 1;
    EXPECT_EQ(vnc_checkStall(e, viewerOf(e)), 1);
    EXPECT_EQ(viewerOf(e).connection, nullptr);
    EXPECT_FALSE(vnc_outputPending(viewerOf(e)));
    EXPECT_EQ(log.text(), "Viewer 9 dropped: it took no data for 10000 ms\n");
}

TEST_F(Encoder, CompressRefusesAPieceWithoutRoomAndStaysInStep)
{
    vnc_setDisplay(e, 10, 10, 32, 10, 10);
    std::vector<uint8_t> in(20000);
    uint32_t x = 1;
    for (uint8_t& b : in) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    std::vector<uint8_t> out(40000);
    z_stream zs{};
    inflateInit(&zs);
    // Compresses 1000 bytes of the input from `from` and inflates them on
    // the viewer's one stream: they must come back.
    auto pieceRoundTrips = [&](size_t from) {
        const int32_t n = vnc_zlibCompress(viewerOf(e), in.data() + from, 1000, out.data(),
                                           static_cast<int32_t>(out.size()));
        ASSERT_GT(n, 0);
        std::vector<uint8_t> back(1000);
        zs.next_in = out.data();
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = back.data();
        zs.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(zs.avail_out, 0u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin() + static_cast<long>(from)));
    };
    // No room: deflate takes nothing, the stream stays in step.
    EXPECT_EQ(vnc_zlibCompress(viewerOf(e), in.data(), 1000, out.data(), 0), 0);
    pieceRoundTrips(0);
    // Too little room for the piece: it is refused whole and the stream
    // stays in step, so the next piece still inflates on the same stream.
    EXPECT_EQ(vnc_zlibCompress(viewerOf(e), in.data(), 20000, out.data(), 100), 0);
    pieceRoundTrips(1000);
    inflateEnd(&zs);
}

// Large rectangles (a video area, a whole refresh) go at a fast level, small
// ones at 5; large ones that compress poorly switch to run-length matching
// until one compresses well again.  All on the one stream the viewer
// inflates in order.
TEST_F(Encoder, LargeRectanglesUseAFastLevelOnTheSameStream)
{
    vnc_setDisplay(e, 10, 10, 32, 10, 10);
    z_stream zs{};
    inflateInit(&zs);
    struct Step {
        size_t size;
        bool noisy;
        int level;
        int strategy;
    };
    const Step steps[] = {
        {200000, true, 1, Z_DEFAULT_STRATEGY},  // compresses poorly: the next large one is RLE
        {1000, true, 5, Z_DEFAULT_STRATEGY},
        {65535, true, 5, Z_DEFAULT_STRATEGY},
        {65536, true, 1, Z_RLE},
        {3000, false, 5, Z_DEFAULT_STRATEGY},
        {300000, false, 1, Z_RLE},  // compresses well: full matching again
        {300000, true, 1, Z_DEFAULT_STRATEGY},
    };
    uint32_t x = 7;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.size);
        std::vector<uint8_t> in(step.size);
        for (size_t j = 0; j < in.size(); ++j) {
            x = x * 1103515245u + 12345u;
            in[j] = step.noisy ? static_cast<uint8_t>(x >> 23) : static_cast<uint8_t>(j / 4096);
        }
        std::vector<uint8_t> out(
            static_cast<size_t>(vnc_sendBufSize(static_cast<int32_t>(in.size()))));
        const int32_t n = vnc_zlibCompress(viewerOf(e), in.data(), static_cast<int32_t>(in.size()),
                                           out.data(), static_cast<int32_t>(out.size()));
        ASSERT_GT(n, 0);
        EXPECT_EQ(viewerOf(e).zlibLevel, step.level);
        EXPECT_EQ(viewerOf(e).zlibStrategy, step.strategy);
        std::vector<uint8_t> back(in.size());
        zs.next_in = out.data();
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = back.data();
        zs.avail_out = static_cast<uInt>(back.size());
        const int rc = inflate(&zs, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR);
        EXPECT_EQ(zs.avail_out, 0u);
        EXPECT_EQ(zs.avail_in, 0u);
        EXPECT_TRUE(back == in);
    }
    inflateEnd(&zs);
}

TEST_F(Encoder, CopyRectCopiesRowsWithoutGaps)
{
    setUpDisplay(10, 6, rgb565(), false);
    uint8_t out[3 * 4 * 2 + 1];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(vnc_copyRect(e, viewerOf(e), 2, 1, 3, 4, out), 24);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(memcmp(out + r * 8, viewerOf(e).vFrame + (1 + r) * 20 + 4, 8), 0) << r;
    EXPECT_EQ(out[24], 0xEE);
    EXPECT_EQ(vnc_copyRect(e, viewerOf(e), 0, 0, 1, 1, nullptr), 0);
}

TEST_F(Encoder, SendBufferHoldsTheWorstCaseDeflateOutput)
{
    for (int32_t n : {0, 1, 100, 65535, 65536, 1000000, 33177600}) {
        SCOPED_TRACE(n);
        // zlib's own bound for a fresh stream, plus framing and the flush.
        EXPECT_GE(static_cast<uLong>(vnc_sendBufSize(n)), deflateBound(Z_NULL, n) + 4 + 16 + 6);
    }
    EXPECT_EQ(vnc_sendBufSize(2000000000), 0);
}

}  // namespace

namespace {

uint32_t refreshNow = 0;
uint32_t refreshClock() { return refreshNow; }

// Areas sent with JPEG go out again losslessly once they have stood still
// for the refresh time.  What an update sends anew, whole or in pieces by
// several of its rectangles, goes with it; the rest of the area has stood
// still since it went out and is refreshed on time.
TEST_F(Encoder, JpegAreasAreRefreshedOnceTheyStandStill)
{
    using Area = VncViewer::JpegArea;
    struct Case {
        const char* name;
        uint32_t age;                              // ms since the area went as JPEG
        std::vector<VncRect> update;               // the rectangles of the update being made
        std::vector<VncRect> refreshed;            // what of the area joins the update
        size_t kept;                               // pieces of the area that still wait
        VncRect requested = {0, 0, 65535, 65535};  // the area the request asked for
    };
    const VncRect area{64, 32, 64, 32};
    // clang-format off
    const Case cases[] = {
        {"fresh", VNC_LOSSLESS_REFRESH_MS - 1, {}, {}, 1},
        {"due", VNC_LOSSLESS_REFRESH_MS, {}, {area}, 0},
        {"sent_again_whole", VNC_LOSSLESS_REFRESH_MS, {{0, 0, 256, 128}}, {}, 0},
        // Two bands of rows, neither of which holds the area alone.
        {"sent_again_in_pieces", VNC_LOSSLESS_REFRESH_MS, {{0, 32, 256, 16}, {0, 48, 256, 16}}, {}, 0},
        {"sent_again_in_part_due", VNC_LOSSLESS_REFRESH_MS, {{96, 32, 64, 32}}, {{64, 32, 32, 32}}, 0},
        {"sent_again_in_part_fresh", 10, {{96, 32, 64, 32}}, {}, 1},
        {"elsewhere_due", VNC_LOSSLESS_REFRESH_MS + 5, {{0, 200, 32, 32}}, {area}, 0},
        // Outside the requested area it waits for a request that covers it.
        {"due_outside_the_request", VNC_LOSSLESS_REFRESH_MS, {}, {}, 1, {0, 0, 64, 32}},
    };
    // clang-format on
    vl_setClock(refreshClock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refreshNow = 5000;
        viewerOf(e).jpegAreas = {Area{area.x, area.y, area.width, area.height, refreshNow - c.age}};
        EXPECT_EQ(vnc_refreshWait(viewerOf(e)),
                  c.age >= VNC_LOSSLESS_REFRESH_MS
                      ? 0
                      : static_cast<int32_t>(VNC_LOSSLESS_REFRESH_MS - c.age));
        std::vector<VncRect> rects = c.update;
        vnc_takeDueRefresh(viewerOf(e), &rects, c.requested);
        ASSERT_EQ(rects.size(), c.update.size() + c.refreshed.size());
        for (size_t i = 0; i < c.refreshed.size(); ++i) {
            const VncRect& got = rects[c.update.size() + i];
            const VncRect& want = c.refreshed[i];
            EXPECT_TRUE(got.x == want.x && got.y == want.y && got.width == want.width &&
                        got.height == want.height)
                << got.x << "," << got.y << " " << got.width << "x" << got.height;
        }
        EXPECT_EQ(viewerOf(e).jpegAreas.size(), c.kept);
    }
    viewerOf(e).jpegAreas.clear();
    EXPECT_EQ(vnc_refreshWait(viewerOf(e)), -1);
    vl_setClock(nullptr);
}

}  // namespace
