// The X11 source on a display with two RandR monitors (Xorg with the dummy
// driver: DUMMY0 at 0,0 and DUMMY1, the primary, at 1920,0, 1920 x 1080
// each): the primary is served, 1:1 and scaled, exactly; --monitor picks
// the other; a new mode ends the run with its status while a pure move is
// followed; the pointer is drawn at its place, only there, and a move is
// reported as two small boxes; without the pointer the picture is exact.
//
// The viewer tests use port 5901, so CTest runs this program in a private
// network namespace; Xorg needs root.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_cli.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/support/capture_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb_server.h"
#include "vnc/vnc_server.h"

namespace {

constexpr int MON_W = 1920;
constexpr int MON_H = 1080;
constexpr int PRIMARY_X = 1920;  // DUMMY1's place on the root window
// The pointer's image is no larger than this on either side of its spot.
constexpr int POINTER_REACH = 64;

int64_t nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the area of the root window with GetImage (no pointer in it) as
// 0xRRGGBB values.
std::vector<uint32_t> readRoot(const std::string& display, int x, int y, int w, int h)
{
    std::vector<uint32_t> pixels;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(conn,
                            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                          static_cast<int16_t>(x), static_cast<int16_t>(y),
                                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                            nullptr);
    if (reply != nullptr && xcb_get_image_data_length(reply) >= w * h * 4) {
        const uint32_t* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
        pixels.assign(data, data + static_cast<size_t>(w) * h);
        for (uint32_t& p : pixels)
            p &= 0xffffff;
    }
    free(reply);
    xcb_disconnect(conn);
    return pixels;
}

bool movePointer(const std::string& display, int x, int y)
{
    return vltest::runToEnd({"env", "DISPLAY=" + display, "xdotool", "mousemove", std::to_string(x),
                             std::to_string(y)},
                            "", 30000) == 0;
}

class TwoMonitors : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new XvfbServer;
        if (!server->startXorgDummy())
            startError = server->error();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!startError.empty())
            GTEST_FAIL() << "no Xorg with two monitors (scripts/install-deps.sh installs "
                            "xserver-xorg-video-dummy, xrandr, xdotool): "
                         << startError;
        captureState = CaptureState{};
        // Each monitor gets its own large boxes, so that a picture from the
        // wrong place or scaled wrongly shows.
        painter = std::make_unique<XPainter>(server->name());
        ASSERT_TRUE(painter->ok());
        painter->fill(0, 0, 2 * MON_W, MON_H, 0x000000);
        painter->fill(0, 0, MON_W, MON_H, 0x6040a0);
        painter->fill(300, 200, 600, 400, 0xc0e020);
        painter->fill(PRIMARY_X + 100, 100, 800, 500, 0x20a0e0);
        painter->fill(PRIMARY_X + 1000, 600, 700, 400, 0xe06020);
        painter->fill(PRIMARY_X + MON_W - 8, MON_H - 8, 8, 8, 0xffffff);
        painter->sync();
    }

    void TearDown() override
    {
        capture_closeForCli();
        captureState = CaptureState{};
        painter.reset();
    }

    // Opens the capture as vlserver does.
    void open(const char* monitor, int32_t noPointer)
    {
        CaptureCliOptions options = {};
        options.displayName = server->name().c_str();
        options.source = CAPTURE_SOURCE_X11;
        options.monitorName = monitor;
        options.noPointer = noPointer;
        ASSERT_EQ(capture_openForCli(options, nullptr), 1);
    }

    static XvfbServer* server;
    static std::string startError;
    std::unique_ptr<XPainter> painter;
};

XvfbServer* TwoMonitors::server = nullptr;
std::string TwoMonitors::startError;

// Takes change reports until one arrives or 5 s pass.
CaptureChanges takeChangesUntilNews()
{
    CaptureChanges changes = {};
    const int64_t deadline = nowMs() + 5000;
    while (nowMs() < deadline) {
        capture_takeChanges(&changes);
        if (changes.unknown || changes.count > 0)
            break;
        timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return changes;
}

TEST_F(TwoMonitors, ThePrimaryIsTheScreenAndItsStartLineNamesIt)
{
    VlLogCapture log;
    ASSERT_NO_FATAL_FAILURE(open(nullptr, 0));
    EXPECT_EQ(captureState.screenWidth, MON_W);
    EXPECT_EQ(captureState.screenHeight, MON_H);
    EXPECT_NE(log.text().find("serving monitor DUMMY1 at 1920x1080+1920+0 (primary), of 2 "
                              "monitors\n"),
              std::string::npos)
        << log.text();
}

TEST_F(TwoMonitors, AnUnknownMonitorIsRefusedWithTheListOfMonitors)
{
    VlLogCapture log;
    EXPECT_EQ(capture_x11MonitorKnown(server->name().c_str(), "HDMI-9"), 0);
    EXPECT_NE(log.text().find("has no monitor HDMI-9; its monitors: "), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("DUMMY1 1920x1080+1920+0 (primary)"), std::string::npos);
    EXPECT_NE(log.text().find("DUMMY0 1920x1080+0+0"), std::string::npos);
    EXPECT_EQ(capture_x11MonitorKnown(server->name().c_str(), "DUMMY0"), 1);
}

// A pointer move is reported as its old and new boxes, each small, in
// screen coordinates of the served monitor; the grab then shows it there and
// nowhere else.
TEST_F(TwoMonitors, ThePointerIsDrawnAtItsPlaceAndAMoveIsTwoSmallReports)
{
    ASSERT_TRUE(movePointer(server->name(), PRIMARY_X + 500, 700));
    ASSERT_NO_FATAL_FAILURE(open(nullptr, 0));
    CaptureChanges changes = {};
    capture_takeChanges(&changes);  // the first report after a start covers all

    ASSERT_TRUE(movePointer(server->name(), PRIMARY_X + 1300, 300));
    changes = takeChangesUntilNews();
    ASSERT_EQ(changes.unknown, 0);
    ASSERT_EQ(changes.count, 2);
    const int spots[2][2] = {{500, 700}, {1300, 300}};
    for (int i = 0; i < 2; ++i) {
        const CaptureRect& r = changes.rects[i];
        SCOPED_TRACE(i);
        EXPECT_LE(r.right - r.left, POINTER_REACH);
        EXPECT_LE(r.bottom - r.top, POINTER_REACH);
        EXPECT_TRUE(r.left <= spots[i][0] && spots[i][0] < r.right && r.top <= spots[i][1] &&
                    spots[i][1] < r.bottom)
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }

    const uint8_t* buffer = capture_grab();
    const std::vector<uint32_t> screen = readRoot(server->name(), PRIMARY_X, 0, MON_W, MON_H);
    ASSERT_EQ(screen.size(), static_cast<size_t>(MON_W) * MON_H);
    int differing = 0;
    int outside = 0;
    for (int y = 0; y < MON_H; ++y) {
        for (int x = 0; x < MON_W; ++x) {
            const uint8_t* p = buffer + (static_cast<size_t>(y) * MON_W + x) * 4;
            const uint32_t seen = static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
            if (seen == screen[static_cast<size_t>(y) * MON_W + x])
                continue;
            ++differing;
            const CaptureRect& box = changes.rects[1];
            outside += x < box.left || x >= box.right || y < box.top || y >= box.bottom;
        }
    }
    EXPECT_GT(differing, 10);
    EXPECT_EQ(outside, 0);
}

// What the viewer shows against the monitor read without the pointer.
struct ViewCase {
    const char* name;
    const char* monitor;  // null: the primary
    int monitorX;
    int viewW, viewH;
    int32_t noPointer;
    int pointerX, pointerY;  // on the root window
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

const ViewCase viewCases[] = {
    // The pointer on the other monitor: not in the picture.
    {"primary_1to1", nullptr, PRIMARY_X, MON_W, MON_H, 0, 200, 300},
    {"primary_scaled", nullptr, PRIMARY_X, 960, 540, 0, 200, 300},
    {"other_monitor", "DUMMY0", 0, MON_W, MON_H, 0, PRIMARY_X + 200, 300},
    // The pointer on the served monitor, left out.
    {"no_pointer", nullptr, PRIMARY_X, MON_W, MON_H, 1, PRIMARY_X + 400, 300},
};

class MonitorView : public TwoMonitors, public testing::WithParamInterface<ViewCase> {};

// Pixels of the viewer's frame that differ from the monitor sampled the way
// the server samples it.  Only pixels whose source neighbourhood has one
// colour are compared when the view is scaled.  -1 while the viewer has no
// frame of the view's size.
int viewMismatches(vltest::TestViewer* viewer, const ViewCase& c,
                   const std::vector<uint32_t>& screen)
{
    std::lock_guard<std::mutex> guard(viewer->lock);
    if (viewer->width != c.viewW || viewer->height != c.viewH)
        return -1;
    const bool scaled = c.viewW != MON_W;
    int wrong = 0;
    for (int vy = 0; vy < c.viewH; ++vy) {
        for (int vx = 0; vx < c.viewW; ++vx) {
            const int sx = vx * MON_W / c.viewW;
            const int sy = vy * MON_H / c.viewH;
            const uint32_t colour = screen[static_cast<size_t>(sy) * MON_W + sx];
            bool uniform = true;
            for (int dy = -2; scaled && dy <= 3 && uniform; ++dy)
                for (int dx = -2; dx <= 3 && uniform; ++dx) {
                    const int x = std::clamp(sx + dx, 0, MON_W - 1);
                    const int y = std::clamp(sy + dy, 0, MON_H - 1);
                    uniform = screen[static_cast<size_t>(y) * MON_W + x] == colour;
                }
            if (!uniform)
                continue;
            const uint8_t* p = viewer->frame.data() + (static_cast<size_t>(vy) * c.viewW + vx) * 4;
            const uint32_t seen = static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
            wrong += seen != colour;
        }
    }
    return wrong;
}

TEST_P(MonitorView, TheViewerShowsTheMonitorExactly)
{
    const ViewCase& c = GetParam();
    ASSERT_TRUE(movePointer(server->name(), c.pointerX, c.pointerY));
    ASSERT_NO_FATAL_FAILURE(open(c.monitor, c.noPointer));
    const std::vector<uint32_t> screen = readRoot(server->name(), c.monitorX, 0, MON_W, MON_H);
    ASSERT_EQ(screen.size(), static_cast<size_t>(MON_W) * MON_H);

    vltest::startServerOnCapture(c.viewH, c.viewW);
    vltest::TestViewer viewer;
    std::thread viewerThread(vltest::runTestViewer, &viewer);

    int wrong = -1;
    const int64_t deadline = nowMs() + 20000;
    while (wrong != 0 && nowMs() < deadline && !viewer.failed) {
        capture_onTimer();
        wrong = viewMismatches(&viewer, c, screen);
    }
    EXPECT_EQ(wrong, 0);

    viewer.stop = true;
    for (int i = 0; i < 4; ++i)
        capture_onTimer();
    viewerThread.join();
    vnc_serverShutdown();
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorView, testing::ValuesIn(viewCases),
                         [](const testing::TestParamInfo<ViewCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A new mode on the served monitor ends the run with the status of a new
// display mode and one line naming both geometries; a monitor that only
// moved is followed, and the reads come from its new place.
TEST_F(TwoMonitors, ANewModeEndsTheRunAndAMoveIsFollowed)
{
    ASSERT_NO_FATAL_FAILURE(open(nullptr, 0));
    VlLogCapture log;

    ASSERT_TRUE(server->xrandr("--output DUMMY1 --pos 0x0 --output DUMMY0 --pos 1920x0"));
    CaptureChanges changes = takeChangesUntilNews();
    EXPECT_EQ(capture_lostStatus(), nullptr);
    EXPECT_NE(log.text().find("monitor DUMMY1 moved from 1920x1080+1920+0 to 1920x1080+0+0"),
              std::string::npos)
        << log.text();
    // DUMMY0's picture (what was drawn on the left) is now at the right:
    // the served monitor at 0,0 shows what lies there.
    const uint8_t* buffer = capture_grab();
    const std::vector<uint32_t> screen = readRoot(server->name(), 0, 0, MON_W, MON_H);
    ASSERT_EQ(screen.size(), static_cast<size_t>(MON_W) * MON_H);
    const uint8_t* p = buffer + (static_cast<size_t>(300) * MON_W + 600) * 4;
    EXPECT_EQ(static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0], screen[300 * MON_W + 600]);

    ASSERT_TRUE(server->xrandr("--addmode DUMMY1 1280x1024"));
    ASSERT_TRUE(server->xrandr("--output DUMMY1 --mode 1280x1024"));
    const int64_t deadline = nowMs() + 5000;
    while (capture_lostStatus() == nullptr && nowMs() < deadline)
        capture_takeChanges(&changes);
    ASSERT_NE(capture_lostStatus(), nullptr);
    EXPECT_STREQ(capture_lostStatus(), "Unable to Get Adapter Display Mode");
    EXPECT_NE(log.text().find("monitor DUMMY1 changed from 1920x1080+0+0 to 1280x1024+0+0\n"),
              std::string::npos)
        << log.text();
}

// A monitor that a client defines or removes (xrandr --setmonitor,
// --delmonitor) causes no RandR event, only a configure event of the root
// window.  The served monitor, redefined that way (a monitor of that name
// is removed and defined again), is still looked at again: a new size or
// its removal ends the run with one line naming the geometries, a new
// place is followed.
struct RedefineCase {
    const char* name;
    const char* xrandrArgs;
    bool lost;
    const char* line;
};

void PrintTo(const RedefineCase& c, std::ostream* os) { *os << c.name; }

const RedefineCase redefineCases[] = {
    {"smaller", "--delmonitor HALF --setmonitor HALF 800/211x600/159+1920+0 none", true,
     "monitor HALF changed from 960x1080+1920+0 to 800x600+1920+0\n"},
    {"removed", "--delmonitor HALF", true, "monitor HALF 960x1080+1920+0 is gone\n"},
    {"moved", "--delmonitor HALF --setmonitor HALF 960/254x1080/286+2880+0 none", false,
     "monitor HALF moved from 960x1080+1920+0 to 960x1080+2880+0, following it\n"},
};

class MonitorRedefined : public TwoMonitors, public testing::WithParamInterface<RedefineCase> {};

TEST_P(MonitorRedefined, TheServedMonitorIsLookedAtAgain)
{
    const RedefineCase& c = GetParam();
    ASSERT_TRUE(server->xrandr("--setmonitor HALF 960/254x1080/286+1920+0 none"));
    ASSERT_NO_FATAL_FAILURE(open("HALF", 1));
    ASSERT_EQ(captureState.screenWidth, 960);
    CaptureChanges changes = {};
    capture_takeChanges(&changes);
    VlLogCapture log;

    ASSERT_TRUE(server->xrandr(c.xrandrArgs));
    const int64_t deadline = nowMs() + 5000;
    while (log.text().find(c.line) == std::string::npos && nowMs() < deadline) {
        capture_takeChanges(&changes);
        timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    if (c.lost) {
        EXPECT_STREQ(capture_lostStatus(), "Unable to Get Adapter Display Mode");
    } else {
        EXPECT_EQ(capture_lostStatus(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorRedefined, testing::ValuesIn(redefineCases),
                         [](const testing::TestParamInfo<RedefineCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
