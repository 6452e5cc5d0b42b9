// The X11 screen source under Xvfb: known colours drawn on the root window
// come back in blue, green, red order through MIT-SHM and through GetImage;
// the failures of start-up name their cause.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/support/status_record.h"
#include "tests/support/xvfb_server.h"

namespace {

// Not 1920 x 1080, and an odd width so that no row is a power of two long.
constexpr int32_t SCREEN_W = 1003;
constexpr int32_t SCREEN_H = 701;

using vltest::recordStatus;
using vltest::statusText;

struct Box {
    int x;
    int y;
    int w;
    int h;
    uint32_t colour;  // 0xRRGGBB
};

// Colours whose three bytes all differ, so that a swapped order shows.
const Box boxes[] = {
    {0, 0, 40, 30, 0xff0000},
    {100, 50, 200, 120, 0x00ff00},
    {SCREEN_W - 17, SCREEN_H - 9, 17, 9, 0x0000ff},
    {500, 300, 1, 1, 0x123456},
    {640, 20, 300, 400, 0xa1b2c3},
};

class X11Capture : public testing::TestWithParam<int32_t> {
protected:
    static void SetUpTestSuite()
    {
        server = new XvfbServer;
        if (!server->start(SCREEN_W, SCREEN_H, 24)) {
            startError = server->error();
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!startError.empty()) {
            FAIL() << "Xvfb did not start (scripts/install-deps.sh installs it): " << startError;
        }
        captureState = CaptureState{};
        statusText.clear();
        painter = std::make_unique<XPainter>(server->name());
        ASSERT_TRUE(painter->ok());
        painter->fill(0, 0, SCREEN_W, SCREEN_H, 0x000000);
        for (const Box& box : boxes) {
            painter->fill(box.x, box.y, box.w, box.h, box.colour);
        }
        painter->sync();
    }

    void TearDown() override
    {
        capture_release();
        captureState = CaptureState{};
    }

    // Starts the capture of the whole screen with a zero-filled buffer.  The
    // pointer is left out: its position poll would wake the change
    // descriptor, which these tests watch for DAMAGE alone.
    void startCapture(int32_t mode)
    {
        ASSERT_EQ(capture_init(nullptr, recordStatus,
                               capture_x11MonitorSpec(server->name().c_str(), mode, nullptr, 1)),
                  0)
            << statusText;
        ASSERT_EQ(captureState.screenWidth, SCREEN_W);
        ASSERT_EQ(captureState.screenHeight, SCREEN_H);
        buffer.assign(static_cast<size_t>(SCREEN_W) * SCREEN_H * 4, 0);
        captureState.captureBuffer = buffer.data();
        captureState.captureWidth = SCREEN_W;
        captureState.captureHeight = SCREEN_H;
    }

    // Sets the window the panned tests use, 600 x 400 at 90,45, and grabs it.
    void grabWindow()
    {
        captureState.captureWidth = 600;
        captureState.captureHeight = 400;
        captureState.panX = 90;
        captureState.panY = 45;
        capture_grab();
    }

    // The colour of a pixel of the buffer (window coordinates), from its
    // blue, green, red bytes.
    uint32_t colourAt(int x, int y) const
    {
        const uint8_t* p = buffer.data() +
                           (static_cast<size_t>(y) * captureState.captureWidth + x) * 4;
        return (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
    }

    // The colour drawn at a screen position.
    static uint32_t drawnAt(int x, int y)
    {
        uint32_t colour = 0;
        for (const Box& box : boxes) {
            if (x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h) {
                colour = box.colour;
            }
        }
        return colour;
    }

    static XvfbServer* server;
    static std::string startError;
    std::unique_ptr<XPainter> painter;
    std::vector<uint8_t> buffer;
};

XvfbServer* X11Capture::server = nullptr;
std::string X11Capture::startError;

TEST_P(X11Capture, FullScreenGrabHasTheDrawnColoursInBlueGreenRedOrder)
{
    startCapture(GetParam());
    EXPECT_EQ(capture_grab(), buffer.data());

    // Every pixel, so that an offset or pitch error anywhere shows.
    int wrong = 0;
    for (int y = 0; y < SCREEN_H; ++y) {
        for (int x = 0; x < SCREEN_W; ++x) {
            if (colourAt(x, y) != drawnAt(x, y) && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << colourAt(x, y)
                              << " instead of " << drawnAt(x, y);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // Byte order spelled out once.
    const uint8_t* p = buffer.data() + (static_cast<size_t>(300) * SCREEN_W + 500) * 4;
    EXPECT_EQ(p[0], 0x56);
    EXPECT_EQ(p[1], 0x34);
    EXPECT_EQ(p[2], 0x12);
}

TEST_P(X11Capture, PannedWindowAndChangesOnTheScreen)
{
    startCapture(GetParam());
    grabWindow();
    for (int y = 0; y < 400; y += 7) {
        for (int x = 0; x < 600; x += 3) {
            ASSERT_EQ(colourAt(x, y), drawnAt(x + 90, y + 45)) << x << "," << y;
        }
    }

    // The screen changes; the next grab follows.
    painter->fill(100, 50, 200, 120, 0x000000);
    painter->fill(150, 80, 50, 50, 0xfedcba);
    painter->sync();
    capture_grab();
    EXPECT_EQ(colourAt(10, 5), 0x000000u);   // screen 100,50: cleared
    EXPECT_EQ(colourAt(60, 35), 0xfedcbau);  // screen 150,80
    EXPECT_EQ(colourAt(60 + 49, 35 + 49), 0xfedcbau);
    EXPECT_EQ(colourAt(60 + 50, 35 + 50), 0x000000u);
}

// Drawing on the display is reported through DAMAGE: the descriptor wakes,
// the reports cover what was drawn (in window coordinates), and reading just
// that area brings it into the buffer.
TEST_P(X11Capture, DrawingIsReportedAndTheReportedAreaIsRead)
{
    startCapture(GetParam());
    grabWindow();
    const int fd = capture_changeDescriptor();
    ASSERT_GE(fd, 0);
    CaptureChanges changes;
    ASSERT_EQ(capture_takeChanges(&changes), 1);
    EXPECT_EQ(changes.unknown, 1);  // the first report after a start

    painter->fill(300, 200, 37, 21, 0x13579b);
    painter->fill(SCREEN_W - 5, SCREEN_H - 3, 5, 3, 0x2468ac);  // outside the window
    painter->sync();
    pollfd ready = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    ASSERT_EQ(capture_takeChanges(&changes), 1);
    ASSERT_EQ(changes.unknown, 0);
    ASSERT_GE(changes.count, 1);
    CaptureRect box = changes.rects[0];
    for (int32_t i = 1; i < changes.count; ++i) {
        box.left = std::min(box.left, changes.rects[i].left);
        box.top = std::min(box.top, changes.rects[i].top);
        box.right = std::max(box.right, changes.rects[i].right);
        box.bottom = std::max(box.bottom, changes.rects[i].bottom);
    }
    EXPECT_EQ(box.left, 300 - 90);
    EXPECT_EQ(box.top, 200 - 45);
    EXPECT_EQ(box.right, 300 - 90 + 37);
    EXPECT_EQ(box.bottom, 200 - 45 + 21);

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    capture_grabArea(box.left, box.top, box.right - box.left, box.bottom - box.top);
    EXPECT_EQ(colourAt(300 - 90, 200 - 45), 0x13579bu);
    EXPECT_EQ(colourAt(300 - 90 + 36, 200 - 45 + 20), 0x13579bu);
    EXPECT_EQ(colourAt(300 - 90 - 1, 200 - 45), 0xEEEEEEu);  // outside the area: not read
    EXPECT_EQ(colourAt(300 - 90, 200 - 45 + 21), 0xEEEEEEu);

    // Nothing more drawn: nothing more reported.
    EXPECT_EQ(poll(&ready, 1, 0), 0);
    ASSERT_EQ(capture_takeChanges(&changes), 1);
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(changes.unknown, 0);
}

// The automatic mode takes MIT-SHM where the display has it, silently: the
// one line is the start line naming what is served (Xvfb has one monitor).
TEST_F(X11Capture, AutomaticModeUsesSharedMemoryWhenAvailable)
{
    VlLogCapture log;
    startCapture(CAPTURE_X_AUTO);
    EXPECT_EQ(log.text(), "capture: X display \"" + server->name() +
                              "\": serving the whole screen 1003x701 (one monitor)\n");
    EXPECT_EQ(std::string(captureState.source->describe(captureState.screen)),
              "X display \"" + server->name() + "\", MIT-SHM");
    capture_grab();
    EXPECT_EQ(colourAt(500, 300), 0x123456u);
}

INSTANTIATE_TEST_SUITE_P(Path, X11Capture, testing::Values(CAPTURE_X_SHM, CAPTURE_X_GETIMAGE),
                         [](const testing::TestParamInfo<int32_t>& paramInfo) {
                             return std::string(paramInfo.param == CAPTURE_X_SHM ? "Shm"
                                                                                 : "GetImage");
                         });

TEST(X11CaptureStart, DisplayThatCannotBeOpened)
{
    captureState = CaptureState{};
    statusText.clear();
    std::string name = ":";
    name += std::to_string(XvfbServer::unusedDisplayNumber());
    VlLogCapture log;
    EXPECT_EQ(capture_init(nullptr, recordStatus, capture_x11Spec(name.c_str(), CAPTURE_X_AUTO)),
              E_FAIL);
    EXPECT_EQ(statusText, "Unable to Create Direct3D |");
    EXPECT_EQ(log.text().rfind("capture: cannot open X display \"" + name + "\" (xcb error ", 0),
              0u)
        << log.text();
    EXPECT_EQ(std::count(log.text().begin(), log.text().end(), '\n'), 1);
    capture_release();
    EXPECT_EQ(captureState.screen, nullptr);
}

TEST(X11CaptureStart, UnsupportedVisualIsRefusedWithAClearLine)
{
    XvfbServer server;
    if (!server.start(320, 240, 16)) {
        FAIL() << "Xvfb did not start (scripts/install-deps.sh installs it): " << server.error();
    }
    captureState = CaptureState{};
    statusText.clear();
    VlLogCapture log;
    EXPECT_EQ(capture_init(nullptr, recordStatus,
                           capture_x11Spec(server.name().c_str(), CAPTURE_X_AUTO)),
              E_FAIL);
    EXPECT_EQ(statusText, "Unable to Create Device|");
    EXPECT_EQ(captureState.screenWidth, 320);
    EXPECT_NE(log.text().find("root visual of depth 16, 16 bits per pixel"), std::string::npos)
        << log.text();
    capture_release();
    EXPECT_EQ(captureState.screen, nullptr);
}

// Without the MIT-SHM extension the automatic mode reads with GetImage and
// says so; the SHM-only mode fails.
TEST(X11CaptureStart, WithoutSharedMemoryFallsBackToGetImage)
{
    XvfbServer server;
    if (!server.start(320, 240, 24, {"-extension", "MIT-SHM"})) {
        FAIL() << "Xvfb did not start (scripts/install-deps.sh installs it): " << server.error();
    }
    {
        XPainter painter(server.name());
        ASSERT_TRUE(painter.ok());
        painter.fill(0, 0, 320, 240, 0x336699);
        painter.sync();
    }
    const std::string quoted = "\"" + server.name() + "\"";
    const std::string started = "capture: X display " + quoted +
                                ": serving the whole screen 320x240 (one monitor)\n";

    captureState = CaptureState{};
    statusText.clear();
    VlLogCapture log;
    EXPECT_EQ(capture_init(nullptr, recordStatus,
                           capture_x11Spec(server.name().c_str(), CAPTURE_X_SHM)),
              E_FAIL);
    EXPECT_EQ(statusText, "Unable to Create Device|");
    EXPECT_EQ(log.text(), started + "capture: X display " + quoted + " has no MIT-SHM extension\n");
    capture_release();

    log.clear();
    EXPECT_EQ(capture_init(nullptr, recordStatus,
                           capture_x11Spec(server.name().c_str(), CAPTURE_X_AUTO)),
              0);
    EXPECT_EQ(log.text(), started + "capture: X display " + quoted +
                              " has no MIT-SHM extension, reading with GetImage\n");
    EXPECT_EQ(std::string(captureState.source->describe(captureState.screen)),
              "X display " + quoted + ", GetImage");
    std::vector<uint8_t> buffer(320 * 240 * 4, 0);
    captureState.captureBuffer = buffer.data();
    captureState.captureWidth = 320;
    captureState.captureHeight = 240;
    capture_grab();
    EXPECT_EQ(buffer[0], 0x99);
    EXPECT_EQ(buffer[1], 0x66);
    EXPECT_EQ(buffer[2], 0x33);
    EXPECT_EQ(memcmp(buffer.data(), buffer.data() + 4 * (320 * 240 - 1), 3), 0);
    capture_release();
    captureState = CaptureState{};
}

// The display goes away while capturing: grabs fail, once reported, the
// window is cut from the last picture read (here none: the fresh image),
// the source stops reporting changes, and release still works.
TEST(X11CaptureStart, DisplayLostWhileCapturing)
{
    XvfbServer server;
    if (!server.start(320, 240, 24)) {
        FAIL() << "Xvfb did not start (scripts/install-deps.sh installs it): " << server.error();
    }
    captureState = CaptureState{};
    ASSERT_EQ(
        capture_init(nullptr, nullptr, capture_x11Spec(server.name().c_str(), CAPTURE_X_AUTO)), 0);
    std::vector<uint8_t> buffer(320 * 240 * 4, 0xAB);
    captureState.captureBuffer = buffer.data();
    captureState.captureWidth = 320;
    captureState.captureHeight = 240;
    server.stop();
    VlLogCapture log;
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 320 * 240 * 4);
    EXPECT_EQ(captureState.grabBusy, 0);
    EXPECT_EQ(capture_changeDescriptor(), -1);
    EXPECT_EQ(std::count(log.text().begin(), log.text().end(), '\n'), 1) << log.text();
    capture_release();
    captureState = CaptureState{};
}

}  // namespace
