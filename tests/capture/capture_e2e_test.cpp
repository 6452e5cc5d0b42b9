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
#include "capture/capture_loop.h"
#include "common/vl_log.h"
#include "tests/support/xvfb_server.h"
#include "vnc/vnc_server.h"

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

// The viewer's framebuffer, copied after each complete update.
struct Viewer {
    std::mutex lock;
    std::vector<uint8_t> frame;
    int width = 0;
    int height = 0;
    int updates = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
};

void onUpdateDone(rfbClient* client)
{
    Viewer* viewer = static_cast<Viewer*>(rfbClientGetClientData(client, nullptr));
    std::lock_guard<std::mutex> guard(viewer->lock);
    viewer->width = client->width;
    viewer->height = client->height;
    viewer->frame.assign(client->frameBuffer,
                         client->frameBuffer + static_cast<size_t>(client->width) * client->height * 4);
    ++viewer->updates;
}

void runViewer(Viewer* viewer)
{
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, nullptr, viewer);
    free(client->serverHost);  // rfbGetClient's empty default
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = 5901;
    client->appData.encodingsString = "zlib raw";
    client->FinishedFrameBufferUpdate = onUpdateDone;
    if (!rfbInitClient(client, nullptr, nullptr)) {
        viewer->failed = true;  // rfbInitClient frees the client on failure
        return;
    }
    while (!viewer->stop) {
        const int ready = WaitForMessage(client, 100000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            viewer->failed = true;
            break;
        }
    }
    // The library's default framebuffer allocation is not freed by cleanup.
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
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

    char arg0[] = "vlserver";
    char arg1[] = "-m";
    char arg2[] = "0";
    char arg3[] = "-s";
    char arg4[] = "384x512";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4};
    vnc_serverMain(5, argv);

    Viewer viewer;
    std::thread viewerThread(runViewer, &viewer);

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
