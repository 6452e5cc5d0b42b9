// latency_scene: draws one of the latency benchmark's scenes on an X display
// (1920 x 1080 expected) and logs when each marker reached the screen.
//
//   latency_scene --scene quiet|typing|video|fullvideo|still|pointer [--seconds N]
//                 [--display NAME] [--pointer-moves device|warp]
//
// It covers the screen with a window showing the scenes' desktop (see
// latency_marks.h), prints "ready" and
// waits for SIGUSR1.  Then it runs the scene for N seconds (default 20),
// printing "mark SEQ NS" for each marker, where NS is the CLOCK_MONOTONIC
// time in nanoseconds once the X server has carried the drawing out (after a
// flush and a round trip).  It prints "done" and keeps its window on the
// screen until SIGTERM or SIGINT, so that its leaving changes nothing while
// the probe is still counting.
//
// The pointer scene moves the pointer as a mouse does, through the XTEST
// input device (the X server then sends the raw input events a real device
// causes), or with --pointer-moves warp by warping it, which causes no
// input event.
#include "bench/latency/latency_marks.h"
#include "common/vl_log.h"

#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct SceneOptions {
    LatencyScene scene = LATENCY_NONE;
    int seconds = 20;
    const char* display = nullptr;  // null: $DISPLAY
    bool warp = false;              // the pointer moves by warps, not through the input device
};

struct Canvas {
    xcb_connection_t* conn;
    xcb_window_t root;
    xcb_window_t window;
    xcb_gcontext_t gc;
    uint32_t maxRequestBytes;
};

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntilNs(int64_t when)
{
    timespec ts;
    ts.tv_sec = when / 1000000000;
    ts.tv_nsec = when % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Returns once the X server has processed every request sent so far.
void syncWithServer(const Canvas& c)
{
    xcb_flush(c.conn);
    free(xcb_get_input_focus_reply(c.conn, xcb_get_input_focus(c.conn), nullptr));
}

void fillRect(const Canvas& c, const LatencyRect& r, uint32_t rgb)
{
    xcb_change_gc(c.conn, c.gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t rect = {static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                            static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h)};
    xcb_poly_fill_rectangle(c.conn, c.window, c.gc, 1, &rect);
}

void drawMark(const Canvas& c, const LatencyRect& r, uint32_t seq, uint32_t rgb)
{
    fillRect(c, r, rgb);
    syncWithServer(c);
    vl_log("mark %u %lld\n", seq, static_cast<long long>(monotonicNs()));
}

// Puts pixels (0xRRGGBB, rows of a.w) into the rectangle a, in strips small
// enough for one request each.
void putImage(const Canvas& c, const LatencyRect& a, const std::vector<uint32_t>& pixels)
{
    const uint32_t rowBytes = static_cast<uint32_t>(a.w) * 4;
    int rowsPerStrip = static_cast<int>((c.maxRequestBytes - 64) / rowBytes);
    if (rowsPerStrip > a.h)
        rowsPerStrip = a.h;
    for (int y = 0; y < a.h; y += rowsPerStrip) {
        const int rows = y + rowsPerStrip <= a.h ? rowsPerStrip : a.h - y;
        xcb_put_image(
            c.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.window, c.gc, static_cast<uint16_t>(a.w),
            static_cast<uint16_t>(rows), static_cast<int16_t>(a.x), static_cast<int16_t>(a.y + y),
            0, 24, rowBytes * rows,
            reinterpret_cast<const uint8_t*>(pixels.data() + static_cast<size_t>(y) * a.w));
    }
}

bool openCanvas(const char* display, Canvas* c)
{
    int screenIndex = 0;
    c->conn = xcb_connect(display, &screenIndex);
    if (xcb_connection_has_error(c->conn)) {
        vl_log("latency_scene: cannot open display %s\n", display ? display : "$DISPLAY");
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
    for (int i = 0; i < screenIndex; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    if (screen->width_in_pixels != LATENCY_SCREEN_W ||
        screen->height_in_pixels != LATENCY_SCREEN_H || screen->root_depth != 24) {
        vl_log("latency_scene: expected a 1920x1080 screen of depth 24, not %ux%u depth %u\n",
               screen->width_in_pixels, screen->height_in_pixels, screen->root_depth);
        return false;
    }
    // An override-redirect window over the whole screen: no window manager
    // moves or decorates it, and its pixels are the screen's.
    c->window = xcb_generate_id(c->conn);
    const uint32_t values[] = {LATENCY_TERMINAL_COLOUR, 1};
    xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, c->window, screen->root, 0, 0,
                      LATENCY_SCREEN_W, LATENCY_SCREEN_H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c->conn, c->window);
    c->gc = xcb_generate_id(c->conn);
    xcb_create_gc(c->conn, c->gc, c->window, 0, nullptr);
    c->maxRequestBytes = xcb_get_maximum_request_length(c->conn) * 4;
    std::vector<uint32_t> wallpaper(static_cast<size_t>(LATENCY_SCREEN_W) * LATENCY_SCREEN_H);
    for (int y = 0; y < LATENCY_SCREEN_H; ++y)
        for (int x = 0; x < LATENCY_SCREEN_W; ++x)
            wallpaper[static_cast<size_t>(y) * LATENCY_SCREEN_W + x] = latency_wallpaper(x, y);
    putImage(*c, {0, 0, LATENCY_SCREEN_W, LATENCY_SCREEN_H}, wallpaper);
    fillRect(*c, LATENCY_TERMINAL, LATENCY_TERMINAL_COLOUR);
    c->root = screen->root;
    syncWithServer(*c);
    return true;
}

// Puts the marker of frame seq into a frame's pixels (rows of a.w, for the
// area a), so that the frame and its marker reach the screen together.
void markFrame(const LatencyRect& a, const LatencyRect& mark, uint32_t seq,
               std::vector<uint32_t>* pixels)
{
    const uint32_t rgb = latency_videoMarkColour(seq);
    for (int y = mark.y; y < mark.y + mark.h; ++y)
        for (int x = mark.x; x < mark.x + mark.w; ++x)
            (*pixels)[static_cast<size_t>(y - a.y) * a.w + (x - a.x)] = rgb;
}

// The pointer scene's pointer: a solid square of LATENCY_POINTER_COLOUR
// over the window, hotspot top left, put at the line's left end.
void setUpPointer(const Canvas& c)
{
    const xcb_pixmap_t bits = xcb_generate_id(c.conn);
    xcb_create_pixmap(c.conn, 1, bits, c.window, LATENCY_POINTER_SIZE, LATENCY_POINTER_SIZE);
    const xcb_gcontext_t gc = xcb_generate_id(c.conn);
    const uint32_t one = 1;
    xcb_create_gc(c.conn, gc, bits, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all = {0, 0, LATENCY_POINTER_SIZE, LATENCY_POINTER_SIZE};
    xcb_poly_fill_rectangle(c.conn, bits, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c.conn);
    const uint32_t rgb = LATENCY_POINTER_COLOUR;
    auto wide = [](uint32_t byte) { return static_cast<uint16_t>(byte * 0x101); };
    xcb_create_cursor(c.conn, cursor, bits, bits, wide(rgb >> 16 & 0xFF), wide(rgb >> 8 & 0xFF),
                      wide(rgb & 0xFF), 0, 0, 0, 0, 0);
    xcb_change_window_attributes(c.conn, c.window, XCB_CW_CURSOR, &cursor);
    xcb_free_gc(c.conn, gc);
    xcb_free_pixmap(c.conn, bits);
    const LatencyPoint at = latency_pointerAt(0);
    xcb_warp_pointer(c.conn, XCB_NONE, c.root, 0, 0, 0, 0, static_cast<int16_t>(at.x),
                     static_cast<int16_t>(at.y));
    syncWithServer(c);
}

// The other scenes: an invisible pointer over the window, so that a mirror
// that draws the pointer into its picture shows the scene's pixels alone
// (what the probe compares with), as a user who leaves the mouse still and
// hidden would see.
void hidePointer(const Canvas& c)
{
    const xcb_pixmap_t bits = xcb_generate_id(c.conn);
    xcb_create_pixmap(c.conn, 1, bits, c.window, 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(c.conn);
    const uint32_t zero = 0;
    xcb_create_gc(c.conn, gc, bits, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all = {0, 0, 1, 1};
    xcb_poly_fill_rectangle(c.conn, bits, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c.conn);
    xcb_create_cursor(c.conn, cursor, bits, bits, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(c.conn, c.window, XCB_CW_CURSOR, &cursor);
    xcb_free_gc(c.conn, gc);
    xcb_free_pixmap(c.conn, bits);
    syncWithServer(c);
}

void movePointer(const Canvas& c, uint32_t seq, bool warp)
{
    const LatencyPoint at = latency_pointerAt(seq);
    if (warp)
        xcb_warp_pointer(c.conn, XCB_NONE, c.root, 0, 0, 0, 0, static_cast<int16_t>(at.x),
                         static_cast<int16_t>(at.y));
    else
        xcb_test_fake_input(c.conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c.root,
                            static_cast<int16_t>(at.x), static_cast<int16_t>(at.y), 0);
    syncWithServer(c);
    vl_log("mark %u %lld\n", seq, static_cast<long long>(monotonicNs()));
}

// A frame of the video area (latency_videoPixel) with its marker, ready for
// putImage.
void renderVideoFrame(uint32_t frame, std::vector<uint32_t>* pixels)
{
    const LatencyRect& a = LATENCY_VIDEO_AREA;
    pixels->resize(static_cast<size_t>(a.w) * a.h);
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x)
            (*pixels)[static_cast<size_t>(y) * a.w + x] = latency_videoPixel(x, y, frame);
    markFrame(a, LATENCY_VIDEO_MARK, frame, pixels);
}

// The frames of the full-screen video's loop, made before the scene starts
// (about 8 MB each), so that drawing 30 frames a second costs only their
// transfer to the X server.
void renderFullVideo(std::vector<std::vector<uint32_t>>* frames)
{
    frames->resize(LATENCY_FULL_VIDEO_LOOP);
    for (uint32_t f = 0; f < LATENCY_FULL_VIDEO_LOOP; ++f) {
        std::vector<uint32_t>& pixels = (*frames)[f];
        pixels.resize(static_cast<size_t>(LATENCY_SCREEN_W) * LATENCY_SCREEN_H);
        for (int y = 0; y < LATENCY_SCREEN_H; ++y)
            for (int x = 0; x < LATENCY_SCREEN_W; ++x)
                pixels[static_cast<size_t>(y) * LATENCY_SCREEN_W + x] =
                    latency_fullVideoPixel(x, y, f);
    }
}

// SIGTERM or SIGINT arrived (they stay blocked and pending until sigwait).
bool stopPending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

// Sleeps until the time given, in slices, so that a stop request is seen.
void waitUntil(int64_t when)
{
    while (!stopPending() && monotonicNs() < when) {
        const int64_t next = monotonicNs() + 100000000;
        sleepUntilNs(next < when ? next : when);
    }
}

void runScene(const Canvas& c, const SceneOptions& options,
              std::vector<std::vector<uint32_t>>& fullFrames)
{
    const int64_t start = monotonicNs();
    const int64_t end = start + static_cast<int64_t>(options.seconds) * 1000000000;
    const int64_t periodNs = latency_scenePeriodNs(options.scene);
    if (periodNs == 0) {
        waitUntil(end);
        return;
    }
    std::vector<uint32_t> pixels;
    const LatencyRect screen = {0, 0, LATENCY_SCREEN_W, LATENCY_SCREEN_H};
    for (uint32_t seq = 0;; ++seq) {
        const int64_t due = start + static_cast<int64_t>(seq) * periodNs;
        if (due >= end || stopPending())
            return;
        if (options.scene == LATENCY_VIDEO)
            renderVideoFrame(seq, &pixels);
        sleepUntilNs(due);
        switch (options.scene) {
        case LATENCY_QUIET:
            drawMark(c, LATENCY_QUIET_MARK, seq, latency_markColour(seq));
            break;
        case LATENCY_TYPING:
            drawMark(c, latency_typingCell(seq), seq, latency_markColour(seq));
            break;
        case LATENCY_FULL_VIDEO: {
            std::vector<uint32_t>& frame = fullFrames[seq % LATENCY_FULL_VIDEO_LOOP];
            markFrame(screen, LATENCY_FULL_VIDEO_MARK, seq, &frame);
            putImage(c, screen, frame);
            drawMark(c, LATENCY_FULL_VIDEO_MARK, seq, latency_videoMarkColour(seq));
            break;
        }
        case LATENCY_POINTER:
            // The first position is where setUpPointer put it.
            movePointer(c, seq + 1, options.warp);
            break;
        default:
            putImage(c, LATENCY_VIDEO_AREA, pixels);
            drawMark(c, LATENCY_VIDEO_MARK, seq, latency_videoMarkColour(seq));
            break;
        }
    }
    waitUntil(end);
}

bool parseOptions(int argc, char** argv, SceneOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return false;
        ++i;
        if (std::strcmp(arg, "--scene") == 0)
            options->scene = latency_sceneByName(value);
        else if (std::strcmp(arg, "--seconds") == 0)
            options->seconds = std::atoi(value);
        else if (std::strcmp(arg, "--display") == 0)
            options->display = value;
        else if (std::strcmp(arg, "--pointer-moves") == 0 && std::strcmp(value, "warp") == 0)
            options->warp = true;
        else if (std::strcmp(arg, "--pointer-moves") == 0 && std::strcmp(value, "device") == 0)
            options->warp = false;
        else
            return false;
    }
    return options->scene != LATENCY_NONE && options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    SceneOptions options;
    if (!parseOptions(argc, argv, &options)) {
        vl_log(
            "usage: latency_scene --scene quiet|typing|video|fullvideo|still|pointer [--seconds N] "
            "[--display NAME] [--pointer-moves device|warp]\n");
        return 2;
    }
    // The signals are taken by sigwait, so none of them interrupts drawing.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    Canvas canvas{};
    if (!openCanvas(options.display, &canvas))
        return 1;
    std::vector<std::vector<uint32_t>> fullFrames;
    if (options.scene == LATENCY_FULL_VIDEO)
        renderFullVideo(&fullFrames);
    if (options.scene == LATENCY_POINTER)
        setUpPointer(canvas);
    else
        hidePointer(canvas);
    vl_log("ready\n");
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal == SIGUSR1) {
        runScene(canvas, options, fullFrames);
        vl_log("done\n");
        sigdelset(&signals, SIGUSR1);
        sigwait(&signals, &signal);
    }
    xcb_disconnect(canvas.conn);
    return 0;
}
