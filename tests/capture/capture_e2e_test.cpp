// End to end: the server started the way the command-line program starts it
// (capture of an Xvfb display through capture_openForCli, then
// vnc_serverMain), driven by capture_onTimer on this thread, and a
// libvncclient viewer on loopback in a second thread.  A window is drawn on
// the display and then moved; the viewer's framebuffer must follow, compared
// with the screen scaled to the virtual display.
//
// Port 5901 is fixed, so CTest runs this program in a private network
// namespace (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_cli.h"
#include "common/vl_log.h"
#include "tests/support/capture_server.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb_server.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"

using enginetest::servedViewer;


namespace {

constexpr int SCREEN_W = 1024;
constexpr int SCREEN_H = 768;
constexpr int VIEW_W = 512;  // -s 384x512: half the screen each way
constexpr int VIEW_H = 384;
constexpr uint32_t WINDOW_COLOUR = 0x20c040;  // red 0x20, green 0xc0, blue 0x40
constexpr int WIN_W = 200;
constexpr int WIN_H = 150;

// What the display shows: a black root (Xvfb -br) and the window.
struct Scene {
    int winX;
    int winY;
    uint32_t at(int x, int y) const
    {
        return x >= winX && x < winX + WIN_W && y >= winY && y < winY + WIN_H ? WINDOW_COLOUR : 0;
    }
};

// A view size and the pixel format a viewer asks for.
struct DamageCase {
    const char* name;
    int viewW, viewH;
    int bpp, bigEndian, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

using Viewer = vltest::TestViewer;

vltest::ViewerFormat formatOf(const DamageCase& c)
{
    return {c.bpp,     c.bigEndian, c.redMax,     c.greenMax,
            c.blueMax, c.redShift,  c.greenShift, c.blueShift};
}

// Pixels of the viewer's frame that differ from the scene scaled down by
// two.  Only pixels whose whole source neighbourhood has one colour are
// compared, so the engine's choice of sample point inside it does not matter.
// Returns -1 while the viewer has no frame yet.
int mismatches(Viewer* viewer, const Scene& scene, int* compared)
{
    std::lock_guard<std::mutex> guard(viewer->lock);
    if (viewer->width != VIEW_W || viewer->height != VIEW_H) {
        return -1;
    }
    int wrong = 0;
    *compared = 0;
    for (int vy = 0; vy < VIEW_H; ++vy) {
        for (int vx = 0; vx < VIEW_W; ++vx) {
            const uint32_t colour = scene.at(vx * 2, vy * 2);
            bool uniform = true;
            for (int dy = -2; dy <= 3 && uniform; ++dy) {
                for (int dx = -2; dx <= 3 && uniform; ++dx) {
                    uniform = scene.at(vx * 2 + dx, vy * 2 + dy) == colour;
                }
            }
            if (!uniform) {
                continue;
            }
            ++*compared;
            // rfbGetClient(8, 3, 4): red at shift 0, so bytes red, green, blue.
            const uint8_t* p = viewer->frame.data() + (static_cast<size_t>(vy) * VIEW_W + vx) * 4;
            const uint32_t seen = (static_cast<uint32_t>(p[0]) << 16) |
                                  (static_cast<uint32_t>(p[1]) << 8) | p[2];
            wrong += seen != colour;
        }
    }
    return wrong;
}

int64_t nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs the timer's callback (one service-loop iteration each) until the
// viewer shows the scene or 20 s have passed; returns the last mismatch count.
int pumpUntilShown(Viewer* viewer, const Scene& scene, int* compared)
{
    int wrong = -1;
    const int64_t deadline = nowMs() + 20000;
    while (nowMs() < deadline && !viewer->failed) {
        capture_onTimer();
        wrong = mismatches(viewer, scene, compared);
        if (wrong == 0) {
            break;
        }
    }
    return wrong;
}

TEST(CaptureEndToEnd, ViewerFollowsAWindowMovedOnTheXDisplay)
{
    XvfbServer xvfb;
    if (!xvfb.start(SCREEN_W, SCREEN_H, 24, {"-br"})) {
        FAIL() << "Xvfb did not start (scripts/install-deps.sh installs it): " << xvfb.error();
    }
    XPainter painter(xvfb.name());
    ASSERT_TRUE(painter.ok());
    Scene scene = {100, 100};
    const uint32_t window = painter.window(scene.winX, scene.winY, WIN_W, WIN_H, WINDOW_COLOUR);
    painter.sync();

    captureState = CaptureState{};
    CaptureCliOptions options = {};
    options.displayName = xvfb.name().c_str();
    ASSERT_EQ(capture_openForCli(options, nullptr), 1);
    ASSERT_EQ(captureState.screenWidth, SCREEN_W);

    vltest::startServerOnCapture(384, 512);

    Viewer viewer;
    // rfbGetClient(8, 3, 4)'s own format: red at shift 0.
    std::thread viewerThread(vltest::runTestViewer, &viewer);

    int compared = 0;
    EXPECT_EQ(pumpUntilShown(&viewer, scene, &compared), 0) << "first picture";
    EXPECT_GT(compared, VIEW_W * VIEW_H * 9 / 10);

    scene = {600, 400};
    painter.move(window, scene.winX, scene.winY);
    painter.sync();
    EXPECT_EQ(pumpUntilShown(&viewer, scene, &compared), 0) << "after the move";
    EXPECT_FALSE(viewer.failed);

    viewer.stop = true;
    // Keep the server answering while the viewer leaves.
    for (int i = 0; i < 4; ++i) {
        capture_onTimer();
    }
    viewerThread.join();
    vnc_serverShutdown();
    capture_closeForCli();
    captureState = CaptureState{};
}

}  // namespace

namespace {

// ---- Updates driven by the display's change reports, pixel for pixel -------

constexpr int DAMAGE_W = 1280;
constexpr int DAMAGE_H = 720;

struct Box {
    int x, y, w, h;
    uint32_t colour;
};

// What the display shows: a black root and the boxes drawn so far, the last
// one on top.
struct BoxScene {
    std::vector<Box> boxes;
    uint32_t at(int x, int y) const
    {
        uint32_t colour = 0;
        for (const Box& b : boxes)
            if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h)
                colour = b.colour;
        return colour;
    }
};

// The viewer's pixel for a screen colour: each channel scaled to its
// maximum and shifted, the bits no channel uses set, in the byte order.
void expectedPixel(const DamageCase& f, uint32_t colour, uint8_t* out)
{
    const uint32_t r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    uint32_t v = (r * f.redMax / 255) << f.redShift | (g * f.greenMax / 255) << f.greenShift |
                 (b * f.blueMax / 255) << f.blueShift;
    const int n = f.bpp / 8;
    const uint32_t all = n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    const uint32_t used = static_cast<uint32_t>(f.redMax) << f.redShift |
                          static_cast<uint32_t>(f.greenMax) << f.greenShift |
                          static_cast<uint32_t>(f.blueMax) << f.blueShift;
    v |= all & ~used;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(v >> (f.bigEndian ? 8 * (n - 1 - i) : 8 * i));
}

// Pixels of the viewer's frame that differ from the screen sampled the way
// the server samples it (virtual x shows screen x * width / view width);
// -1 while the viewer has no frame of the view's size.
int exactMismatches(Viewer* viewer, const DamageCase& f, const BoxScene& scene)
{
    std::lock_guard<std::mutex> guard(viewer->lock);
    if (viewer->width != f.viewW || viewer->height != f.viewH)
        return -1;
    const int n = f.bpp / 8;
    int wrong = 0;
    uint8_t want[4];
    for (int vy = 0; vy < f.viewH; ++vy) {
        const int sy = vy * DAMAGE_H / f.viewH;
        for (int vx = 0; vx < f.viewW; ++vx) {
            expectedPixel(f, scene.at(vx * DAMAGE_W / f.viewW, sy), want);
            wrong += memcmp(viewer->frame.data() + (static_cast<size_t>(vy) * f.viewW + vx) * n,
                            want, static_cast<size_t>(n)) != 0;
        }
    }
    return wrong;
}

// Runs timer passes (each at most one tick) until the viewer shows the
// scene; at most maxPasses of them, or 20 s.
int pumpUntilExact(Viewer* viewer, const DamageCase& c, const BoxScene& scene, int maxPasses = 1000)
{
    int wrong = -1;
    const int64_t deadline = nowMs() + 20000;
    for (int pass = 0; pass < maxPasses && nowMs() < deadline && !viewer->failed; ++pass) {
        capture_onTimer();
        wrong = exactMismatches(viewer, c, scene);
        if (wrong == 0)
            break;
    }
    return wrong;
}

class DamageEndToEnd : public testing::TestWithParam<DamageCase> {};

// Drawing reported by the display reaches a libvncclient viewer exactly:
// every pixel of its frame equals the screen, 1:1 and scaled, in each
// format, also for changes on band edges and at the last row and column.
TEST_P(DamageEndToEnd, ReportedDrawingReachesTheViewerPixelForPixel)
{
    const DamageCase& c = GetParam();
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.start(DAMAGE_W, DAMAGE_H, 24, {"-br"})) << "Xvfb: " << xvfb.error();
    XPainter painter(xvfb.name());
    ASSERT_TRUE(painter.ok());
    BoxScene scene;
    auto draw = [&](const Box& b) {
        painter.fill(b.x, b.y, b.w, b.h, b.colour);
        scene.boxes.push_back(b);
    };
    draw({40, 30, 300, 200, 0x3366cc});
    draw({700, 100, 400, 500, 0xe0c020});
    draw({100, 400, 250, 250, 0x20a060});
    painter.sync();

    captureState = CaptureState{};
    CaptureCliOptions options = {};
    options.displayName = xvfb.name().c_str();
    ASSERT_EQ(capture_openForCli(options, nullptr), 1);
    ASSERT_GE(capture_changeDescriptor(), 0);
    vltest::startServerOnCapture(c.viewH, c.viewW);

    Viewer viewer;
    viewer.format = formatOf(c);
    std::thread viewerThread(vltest::runTestViewer, &viewer);
    EXPECT_EQ(pumpUntilExact(&viewer, c, scene), 0) << "first picture";

    // Source rows around the first band edge of the view, the last row and
    // column, single pixels, and a box over several earlier ones.
    const int edge = 50 * DAMAGE_H / c.viewH;
    const Box changes[] = {
        {0, edge - 3, 500, 6, 0xff00ff},
        {0, DAMAGE_H - 1, DAMAGE_W, 1, 0x00ffff},
        {DAMAGE_W - 1, 0, 1, DAMAGE_H, 0xff8000},
        {DAMAGE_W / 2, DAMAGE_H / 2, 1, 1, 0xffffff},
        {640, 360, 2, 2, 0x102030},
        {200, 150, 700, 400, 0x808080},
    };
    for (const Box& box : changes) {
        SCOPED_TRACE(testing::Message() << box.x << "," << box.y << " " << box.w << "x" << box.h);
        // The whole-screen comparison that heals missed reports comes 500 ms
        // after the last check: timed from now, with fewer passes than that
        // takes, only the report can bring the change.
        ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
        vncEngine.screen.lastWholeCheckMs = vl_nowMs();
        draw(box);
        painter.sync();
        EXPECT_EQ(pumpUntilExact(&viewer, c, scene, 8), 0);
    }
    EXPECT_FALSE(viewer.failed);

    viewer.stop = true;
    for (int i = 0; i < 4; ++i)
        capture_onTimer();
    viewerThread.join();
    vnc_serverShutdown();
    capture_closeForCli();
    captureState = CaptureState{};
}

const DamageCase damageCases[] = {
    {"one_to_one_32", 1280, 720, 32, 0, 255, 255, 255, 0, 8, 16},
    {"one_to_one_16", 1280, 720, 16, 0, 31, 63, 31, 11, 5, 0},
    {"one_to_one_8", 1280, 720, 8, 0, 7, 7, 3, 0, 3, 6},
    {"fit_4_3_32", 640, 480, 32, 0, 255, 255, 255, 16, 8, 0},
    {"fit_4_3_16", 640, 480, 16, 1, 31, 63, 31, 11, 5, 0},
    {"fit_4_3_8", 640, 480, 8, 0, 7, 7, 3, 0, 3, 6},
};

INSTANTIATE_TEST_SUITE_P(Formats, DamageEndToEnd, testing::ValuesIn(damageCases),
                         [](const testing::TestParamInfo<DamageCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
