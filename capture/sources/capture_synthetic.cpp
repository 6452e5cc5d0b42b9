// A synthetic screen: a deterministic moving test pattern for machines
// without a display and for demos.  It changes the way a desktop does, on
// its own clock (a frame every CAPTURE_SYNTH_FRAME_MS): a pointer and a
// clock change on every frame, a window moves every 16th frame and the
// whole background changes every 64th frame.  Each frame's painted areas
// are reported as changes.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/capture_source.h"

namespace {

constexpr int32_t SYNTH_MAX_SIDE = 8192;
constexpr uint32_t SYNTH_WINDOW_FRAMES = 16;
constexpr uint32_t SYNTH_SCENE_FRAMES = 64;

struct SyntheticScreen {
    int32_t width;
    int32_t height;
    uint8_t* image;  // width x height x 4 bytes
    uint32_t frame;  // the frame in the image
    int clockFd;     // timerfd of the painting clock; -1 = none
};

void synth_fillRect(uint8_t* image, int32_t pitch, int32_t width, int32_t height, int32_t x,
                    int32_t y, int32_t w, int32_t h, uint32_t colour)
{
    const int32_t x0 = std::max(x, 0);
    const int32_t y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + w, width);
    const int32_t y1 = std::min(y + h, height);
    for (int32_t row = y0; row < y1; ++row) {
        uint8_t* p = image + static_cast<size_t>(row) * pitch + static_cast<size_t>(x0) * 4;
        for (int32_t col = x0; col < x1; ++col, p += 4) {
            p[0] = static_cast<uint8_t>(colour);
            p[1] = static_cast<uint8_t>(colour >> 8);
            p[2] = static_cast<uint8_t>(colour >> 16);
            p[3] = 0;
        }
    }
}

// Where frame `frame` puts its moving parts.
CaptureRect synth_windowRect(int32_t width, int32_t height, uint32_t frame)
{
    const int32_t winW = std::max(width / 3, 1);
    const int32_t winH = std::max(height / 3, 1);
    const uint32_t place = frame / SYNTH_WINDOW_FRAMES;
    const int32_t winX =
        static_cast<int32_t>((place * 97) % static_cast<uint32_t>(std::max(width - winW, 1)));
    const int32_t winY =
        static_cast<int32_t>((place * 61) % static_cast<uint32_t>(std::max(height - winH, 1)));
    return CaptureRect{winX, winY, winX + winW, winY + winH};
}

CaptureRect synth_clockRect(int32_t width)
{
    const int32_t clockX = std::max(width - 112, 0);
    return CaptureRect{clockX, 8, clockX + 16 * 6, 8 + 24};
}

CaptureRect synth_cursorRect(int32_t width, int32_t height, uint32_t frame)
{
    const int32_t cursorX =
        static_cast<int32_t>((frame * 37) % static_cast<uint32_t>(std::max(width - 12, 1)));
    const int32_t cursorY =
        static_cast<int32_t>((frame * 23) % static_cast<uint32_t>(std::max(height - 12, 1)));
    return CaptureRect{cursorX, cursorY, cursorX + 12, cursorY + 12};
}

}  // namespace

void capture_syntheticChanges(int32_t width, int32_t height, uint32_t frame,
                              CaptureChanges* changes)
{
    if (frame % SYNTH_SCENE_FRAMES == 0) {
        // A new scene repaints the background.
        capture_addChange(changes, CaptureRect{0, 0, width, height});
        return;
    }
    if (frame % SYNTH_WINDOW_FRAMES == 0) {
        capture_addChange(changes, synth_windowRect(width, height, frame - 1));
        capture_addChange(changes, synth_windowRect(width, height, frame));
    }
    capture_addChange(changes, synth_clockRect(width));
    capture_addChange(changes, synth_cursorRect(width, height, frame - 1));
    capture_addChange(changes, synth_cursorRect(width, height, frame));
}

void capture_syntheticRender(uint8_t* image, int32_t pitch, int32_t width, int32_t height,
                             uint32_t frame)
{
    // Background: a gradient whose colours shift with the scene number.
    const uint32_t scene = frame / SYNTH_SCENE_FRAMES;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = image + static_cast<size_t>(y) * pitch;
        const uint32_t green = (static_cast<uint32_t>(y) * 256 / height + scene * 90) & 0xff;
        for (int32_t x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<uint8_t>(static_cast<uint32_t>(x) * 256 / width + scene * 40);
            p[1] = static_cast<uint8_t>(green);
            p[2] = static_cast<uint8_t>(static_cast<uint32_t>(x + y) / 8 + scene * 25);
            p[3] = 0;
        }
    }

    // A window of a third of the screen: title bar, body with stripes.
    const CaptureRect win = synth_windowRect(width, height, frame);
    const int32_t winX = win.left;
    const int32_t winY = win.top;
    const int32_t winW = win.right - win.left;
    const int32_t winH = win.bottom - win.top;
    synth_fillRect(image, pitch, width, height, winX, winY, winW, winH, 0xd8d8d8);
    synth_fillRect(image, pitch, width, height, winX, winY, winW, std::min(24, winH), 0x2050a0);
    for (int32_t stripe = winY + 40; stripe < winY + winH - 8; stripe += 20) {
        synth_fillRect(image, pitch, width, height, winX + 12, stripe, winW - 24, 6, 0x707070);
    }

    // A clock in the top-right corner: the frame number as 16 cells.
    const int32_t clockX = synth_clockRect(width).left;
    for (int32_t bit = 0; bit < 16; ++bit) {
        const uint32_t colour = ((frame >> (15 - bit)) & 1) ? 0xf0f0f0 : 0x202020;
        synth_fillRect(image, pitch, width, height, clockX + bit * 6, 8, 6, 24, colour);
    }

    // A pointer that moves on every frame.
    const CaptureRect cursor = synth_cursorRect(width, height, frame);
    const int32_t cursorX = cursor.left;
    const int32_t cursorY = cursor.top;
    synth_fillRect(image, pitch, width, height, cursorX, cursorY, 12, 12, 0xffffff);
    synth_fillRect(image, pitch, width, height, cursorX + 2, cursorY + 2, 8, 8, 0x000000);
}

namespace {

SyntheticScreen* synthOf(void* screen) { return static_cast<SyntheticScreen*>(screen); }

void* synth_open(const CaptureSourceSpec* sourceSpec, char* cause)
{
    SyntheticScreen* synth = new (std::nothrow) SyntheticScreen{};
    if (synth == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "synthetic screen: out of memory");
        return nullptr;
    }
    synth->width = sourceSpec->width;
    synth->height = sourceSpec->height;
    synth->clockFd = -1;
    return synth;
}

int32_t synth_getScreenSize(void* screen, int32_t* width, int32_t* height, char* cause)
{
    SyntheticScreen* synth = synthOf(screen);
    if (synth->width <= 0 || synth->height <= 0 || synth->width > SYNTH_MAX_SIDE ||
        synth->height > SYNTH_MAX_SIDE) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "synthetic screen size %dx%d is outside 1x1 to %dx%d",
                 synth->width, synth->height, SYNTH_MAX_SIDE, SYNTH_MAX_SIDE);
        return 0;
    }
    *width = synth->width;
    *height = synth->height;
    return 1;
}

int32_t synth_createReader(void*, char*) { return 1; }

int32_t synth_createImage(void* screen, int32_t width, int32_t height, char* cause)
{
    SyntheticScreen* synth = synthOf(screen);
    synth->image = capture_allocImage(width, height, "synthetic screen", cause);
    if (synth->image == nullptr) {
        return 0;
    }
    synth->frame = 0;
    capture_syntheticRender(synth->image, width * 4, width, height, 0);
    // The screen paints its next frame on its own clock, as a desktop does;
    // without the clock it stays on frame 0.
    synth->clockFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (synth->clockFd >= 0) {
        const long periodNs = long{CAPTURE_SYNTH_FRAME_MS} * 1000000L;
        itimerspec period = {};
        period.it_interval.tv_nsec = periodNs;
        period.it_value.tv_nsec = periodNs;
        timerfd_settime(synth->clockFd, 0, &period, nullptr);
    }
    return 1;
}

// The image always holds the newest frame painted.
int32_t synth_read(void*) { return 1; }

int32_t synth_changeFd(void* screen) { return synthOf(screen)->clockFd; }

// Paints the frames that the clock has called for and reports their areas.
void synth_takeChanges(void* screen, CaptureChanges* changes)
{
    SyntheticScreen* synth = synthOf(screen);
    uint64_t due = 0;
    if (synth->clockFd < 0 || read(synth->clockFd, &due, sizeof due) != sizeof due || due == 0) {
        return;
    }
    // After a long stall the frames in between are skipped.
    const uint32_t steps = due > SYNTH_SCENE_FRAMES ? SYNTH_SCENE_FRAMES
                                                    : static_cast<uint32_t>(due);
    for (uint32_t i = 0; i < steps; ++i) {
        ++synth->frame;
        capture_syntheticChanges(synth->width, synth->height, synth->frame, changes);
    }
    capture_syntheticRender(synth->image, synth->width * 4, synth->width, synth->height,
                            synth->frame);
}

int32_t synth_lock(void* screen, const uint8_t** base, int32_t* pitch)
{
    SyntheticScreen* synth = synthOf(screen);
    *base = synth->image;
    *pitch = synth->width * 4;
    return 1;
}

void synth_unlock(void*) {}

void synth_releaseImage(void* screen)
{
    SyntheticScreen* synth = synthOf(screen);
    free(synth->image);
    synth->image = nullptr;
    if (synth->clockFd >= 0) {
        close(synth->clockFd);
        synth->clockFd = -1;
    }
}

void synth_releaseReader(void*) {}

void synth_close(void* screen) { delete synthOf(screen); }

const char* synth_describe(void*) { return "synthetic screen"; }

}  // namespace

const CaptureSourceOps captureSyntheticSource = {
    .name = "synthetic",
    .open = synth_open,
    .getScreenSize = synth_getScreenSize,
    .createReader = synth_createReader,
    .createImage = synth_createImage,
    .read = synth_read,
    .lock = synth_lock,
    .unlock = synth_unlock,
    .releaseImage = synth_releaseImage,
    .releaseReader = synth_releaseReader,
    .close = synth_close,
    .describe = synth_describe,
    .changeFd = synth_changeFd,
    .takeChanges = synth_takeChanges,
};
