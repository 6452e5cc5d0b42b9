// Engine configuration, buffer release and the drop of a viewer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/vl_log.h"
#include "engine_test_util.h"
#include "tests/vnc/session_view.h"

using enginetest::viewerOf;


using namespace enginetest;

namespace {

// Runs the engine's setup and teardown calls one at a time and reads back the engine fields they
// leave, with no frame check or update in between. Every test works on its own engine, reset
// before and after. Setup follows one order: display sizes, then handlers where the test needs
// them, then the viewer. The drop tests also replace the global port table with a local one and
// put the saved pointer back before the local goes out of scope.
class EngineState : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override { resetEngine(e); }
    void TearDown() override { resetEngine(e); }
};

int grabCalls;
int32_t grabArgs[4];
// Room for four 32-bit pixels only, far less than the displays announced here, so this buffer
// serves as a recognisable address and not as a picture.
uint8_t grabPixels[16];

uint8_t* countingGrab(void*, int32_t x, int32_t y, int32_t w, int32_t h)
{
    ++grabCalls;
    grabArgs[0] = x;
    grabArgs[1] = y;
    grabArgs[2] = w;
    grabArgs[3] = h;
    return grabPixels;
}

TEST_F(EngineState, PollAndIdleConversions)
{
    struct Case {
        int32_t pollMs, checkMs;
    };
    // Checks come on ticks: -p is taken in whole ticks, at least one.
    const Case polls[] = {{0, 50},  {1, 50},    {49, 50},   {50, 50},
                          {99, 50}, {100, 100}, {149, 100}, {150, 150}};
    for (const Case& c : polls) {
        SCOPED_TRACE(c.pollMs);
        vnc_setHandlers(e, nullptr, nullptr, nullptr, nullptr, c.pollMs, 0);
        EXPECT_EQ(e.pollMs, c.checkMs);
        EXPECT_EQ(viewerOf(e).waitMs, c.checkMs);
    }
    const int32_t idle[][2] = {{0, 0}, {1, 1200}, {5, 6000}, {2000000, INT32_MAX}};
    for (const auto& c : idle) {
        vnc_setHandlers(e, nullptr, nullptr, nullptr, nullptr, 50, c[0]);
        EXPECT_EQ(e.idleLimit, c[1]) << c[0];
    }
}

TEST_F(EngineState, SetDisplaySelectsFormatAndSizesBandTable)
{
    struct Case {
        int32_t srcBpp;
        const SourcePixelFormat* format;
        int32_t vHeight;
        size_t bands;
    };
    const Case cases[] = {
        {16, &format16, 400, 40}, {32, &format32, 2000, 40}, {24, &format32, 2001, 41},
        {8, &format32, 2160, 44}, {0, &format32, 1, 40},     {32, &format32, 65535, 1311},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vHeight);
        e.screen.srcFrame = grabPixels;
        vnc_setDisplay(e, 3000, 4000, c.srcBpp, c.vHeight, 640);
        EXPECT_EQ(e.screen.srcFormat, c.format);
        EXPECT_EQ(viewerOf(e).dirtyBands.size(), c.bands);
        EXPECT_EQ(e.screen.srcFrame, nullptr);
        EXPECT_EQ(e.screen.srcHeight, 3000);
        EXPECT_EQ(e.screen.srcWidth, 4000);
        EXPECT_EQ(e.screen.vHeight, c.vHeight);
        EXPECT_EQ(e.screen.vWidth, 640);
    }
    EXPECT_EQ(format32.redShift, 0);
    EXPECT_EQ(format32.blueShift, 16);
    EXPECT_EQ(format16.greenMax, 63);
    EXPECT_EQ(format16.redShift, 11);
}

TEST_F(EngineState, SetHandlersGrabsFirstFrameOnlyWithAGrabber)
{
    vnc_setDisplay(e, 768, 1024, 32, 600, 800);
    grabCalls = 0;
    vnc_setHandlers(e, nullptr, nullptr, nullptr, nullptr, 50, 0);
    EXPECT_EQ(e.screen.srcFrame, nullptr);
    EXPECT_EQ(grabCalls, 0);

    vnc_setHandlers(e, nullptr, nullptr, countingGrab, nullptr, 50, 0);
    EXPECT_EQ(grabCalls, 1);
    EXPECT_EQ(e.screen.srcFrame, grabPixels);
    EXPECT_EQ(grabArgs[0], 0);
    EXPECT_EQ(grabArgs[1], 0);
    EXPECT_EQ(grabArgs[2], 1024);
    EXPECT_EQ(grabArgs[3], 768);
    EXPECT_EQ(e.screen.grabFrame, countingGrab);
}

// Releasing the buffers frees the screen's compared frame only; ending a
// session ends its stream once, however often it is asked, and the reap
// frees what it held (ASan would see a double free or a leak).
TEST_F(EngineState, ReleaseAndEndFreeEachThingOnce)
{
    vnc_setDisplay(e, 100, 100, 32, 100, 100);
    vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
    attachViewer(e, bgr233(), true);
    uint8_t in[64] = {1, 2, 3};
    uint8_t out[256];
    ASSERT_GT(vnc_zlibCompress(viewerOf(e), in, sizeof(in), out, sizeof(out)), 0);
    ASSERT_EQ(viewerOf(e).zlibReady, 1);

    vnc_releaseBuffers(e);
    EXPECT_EQ(e.screen.prevFrame, nullptr);
    EXPECT_NE(viewerOf(e).vFrame, nullptr) << "the viewer's buffers are its session's";
    EXPECT_EQ(viewerOf(e).zlibReady, 1);
    vnc_releaseBuffers(e);

    vnc_endViewer(e, viewerOf(e), nullptr, -1, nullptr);
    EXPECT_EQ(viewerOf(e).zlibReady, 0);
    EXPECT_FALSE(vnc_live(viewerOf(e)));
    vnc_endViewer(e, viewerOf(e), nullptr, -1, nullptr);
    vnc_reapSessions(e);
    EXPECT_TRUE(e.sessions.empty());
}

TEST_F(EngineState, DropViewerClosesSocketClearsSlotAndStream)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ServerPortTable table{};
    for (int i = 0; i < VL_MAX_PORTS; ++i) {
        table.srvSock[i] = -1;
        table.cliSock[i] = -1;
    }
    table.cliSock[3] = fds[0];
    ServerPortTable* saved = pVlServerCleint;
    pVlServerCleint = &table;

    vnc_setDisplay(e, 100, 100, 32, 100, 100);
    attachViewer(e, captureLayout(), true, fds[0]);
    viewerOf(e).dirtyBands[1] = 1;
    uint8_t in[64] = {};
    uint8_t out[256];
    ASSERT_GT(vnc_zlibCompress(viewerOf(e), in, sizeof(in), out, sizeof(out)), 0);

    VlLogCapture log;
    vnc_dropViewer(e, viewerOf(e));
    pVlServerCleint = saved;

    EXPECT_EQ(log.text(), "Viewer dropped: update could not be completed\n");
    EXPECT_EQ(table.cliSock[3], -1);
    EXPECT_EQ(viewerOf(e).connection, nullptr);
    EXPECT_EQ(viewerOf(e).zlibReady, 0);
    EXPECT_EQ(viewerOf(e).clientSock, -1);
    // The session stays readable until the reap frees it.
    vnc_reapSessions(e);
    EXPECT_TRUE(e.sessions.empty());
    // The peer sees the end of the stream: the socket really was closed.
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    close(fds[1]);
}

TEST_F(EngineState, DropViewerLeavesASocketItsSlotNoLongerHolds)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ServerPortTable table{};
    for (int i = 0; i < VL_MAX_PORTS; ++i)
        table.cliSock[i] = -1;
    ServerPortTable* saved = pVlServerCleint;
    pVlServerCleint = &table;
    vnc_setDisplay(e, 10, 10, 32, 10, 10);
    attachViewer(e, captureLayout(), false, fds[0]);  // a number the slot gave up

    VlLogCapture log;
    vnc_dropViewer(e, viewerOf(e));
    pVlServerCleint = saved;
    EXPECT_EQ(viewerOf(e).connection, nullptr);
    EXPECT_EQ(viewerOf(e).clientSock, -1);
    EXPECT_EQ(write(fds[1], "x", 1), 1);  // fds[0] is still open
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    close(fds[1]);
}

// Viewers paced by one tick without change reports share one read and
// compare of the whole frame, and each gets what it found.
TEST_F(EngineState, ViewersOfOneTickShareOneReadOfTheWholeFrame)
{
    source().resize(64, 48, 0);
    vnc_setDisplay(e, 48, 64, 32, 48, 64);
    vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 100, 0);
    attachViewer(e, captureLayout(), false);
    memset(e.screen.prevFrame, 0, static_cast<size_t>(64) * 48 * 4);
    VncSession& b = *vnc_addSession(e, -1);
    b.clientFormat = rgb565();
    b.fbSize = 64 * 48 * 2;
    b.vFrame = static_cast<uint8_t*>(calloc(static_cast<size_t>(b.fbSize), 1));
    b.sendBuf = static_cast<uint8_t*>(calloc(static_cast<size_t>(vnc_sendBufSize(b.fbSize)), 1));
    b.colourTable = vnc_buildColourTable(b.clientFormat);
    for (VncSession* s : e.sessions) {
        s->connection->state = VNC_STATE_RUNNING;
        s->lastCheckMs = vl_nowMs() - 5000;  // both checks are due
        vnc_noteRequest(e, *s, 1, 0, 0, 64, 48);
    }
    source().at(10, 20) = bgrx(200, 100, 50);
    static int grabs;
    grabs = 0;
    e.screen.grabFrame = [](void* context, int32_t x, int32_t y, int32_t w, int32_t h) {
        ++grabs;
        return grabSource(context, x, y, w, h);
    };
    recordSends();
    ServerPortTable table{};
    vnc_handlePort(e, 0, &table, PORT_TICK);

    EXPECT_EQ(grabs, 1);
    for (VncSession* s : e.sessions) {
        EXPECT_EQ(s->requestPending, 0) << "each viewer got its update";
        EXPECT_FALSE(vnc_anyMarks(*s));
    }
    EXPECT_EQ(viewerOf(e).vFrame[(20 * 64 + 10) * 4 + 2], 200);  // red, in the capture layout
}

}  // namespace
