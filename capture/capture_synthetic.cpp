// A synthetic screen: a deterministic moving test pattern for machines
// without a display and for demos.  It changes the way a desktop does: a
// pointer and a clock change on every read, a window moves every 16th read
// and the whole background changes every 64th read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <cstdlib>

#include "capture/capture_source.h"

namespace {

// Paints a test picture in memory and offers it as a screen source. All drawing derives from a
// frame number, so a picture needs nothing from the one before it. The source keeps that number
// with its image: a read renders the current frame and then advances the number, and a lock hands
// out the same buffer. The requested size is stored at opening but checked only when the size is
// asked for, so that step must succeed before an image is made.
constexpr int32_t SYNTH_MAX_SIDE = 8192;
constexpr uint32_t SYNTH_WINDOW_FRAMES = 16;
constexpr uint32_t SYNTH_SCENE_FRAMES = 64;

// Owned by the handle that synth_open returns; image stays null until synth_createImage, and frame
// is the number the next read will paint.
struct SyntheticScreen {
    int32_t width;
    int32_t height;
    uint8_t* image;  // width x height x 4 bytes
    uint32_t frame;
};

// Clips to the image first, so callers may pass rectangles that stick out; a negative or fully
// outside extent leaves the loops empty. The colour is 0xRRGGBB, stored low byte first: 0x2050a0
// becomes a0 50 20 00.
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

}  // namespace

void capture_syntheticRender(uint8_t* image, int32_t pitch, int32_t width, int32_t height,
                             uint32_t frame)
{
    // Background: a gradient whose colours shift with the scene number.
    const uint32_t scene = frame / SYNTH_SCENE_FRAMES;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = image + static_cast<size_t>(y) * pitch;
        // Multiplying before dividing keeps the fraction: at height 1080, row 540 gives 128 in
        // scene 0, 218 in scene 1, and 308 wrapped to 52 in scene 2.
        const uint32_t green = (static_cast<uint32_t>(y) * 256 / height + scene * 90) & 0xff;
        for (int32_t x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<uint8_t>(static_cast<uint32_t>(x) * 256 / width + scene * 40);
            p[1] = static_cast<uint8_t>(green);
            p[2] = static_cast<uint8_t>(static_cast<uint32_t>(x + y) / 8 + scene * 25);
            p[3] = 0;
        }
    }

    // A window of a third of the screen: title bar, body with stripes.
    const int32_t winW = std::max(width / 3, 1);
    const int32_t winH = std::max(height / 3, 1);
    const uint32_t place = frame / SYNTH_WINDOW_FRAMES;
    // The modulus keeps the window wholly on screen. At width 1920 the window is 640 wide, so
    // place 14 gives 1358 % 1280 = 78. The inner max avoids a modulus of 0 on a screen one pixel
    // wide.
    const int32_t winX = static_cast<int32_t>((place * 97) % static_cast<uint32_t>(std::max(width - winW, 1)));
    const int32_t winY = static_cast<int32_t>((place * 61) % static_cast<uint32_t>(std::max(height - winH, 1)));
    synth_fillRect(image, pitch, width, height, winX, winY, winW, winH, 0xd8d8d8);
    synth_fillRect(image, pitch, width, height, winX, winY, winW, std::min(24, winH), 0x2050a0);
    // Starts below the 24-row title bar and stops early enough that a 6-row stripe stays inside
    // the body; a window of 48 rows or fewer gets none.
    for (int32_t stripe = winY + 40; stripe < winY + winH - 8; stripe += 20) {
        synth_fillRect(image, pitch, width, height, winX + 12, stripe, winW - 24, 6, 0x707070);
    }

    // A clock in the top-right corner: the frame number as 16 cells.
    const int32_t clockX = std::max(width - 112, 0);
    for (int32_t bit = 0; bit < 16; ++bit) {
        // The highest bit is leftmost, so frame 5 lights cells 13 and 15. Only the low 16 bits
        // show, and the cells repeat after 65536 frames.
        const uint32_t colour = ((frame >> (15 - bit)) & 1) ? 0xf0f0f0 : 0x202020;
        synth_fillRect(image, pitch, width, height, clockX + bit * 6, 8, 6, 24, colour);
    }

    // A pointer that moves on every frame.
    const int32_t cursorX = static_cast<int32_t>((frame * 37) % static_cast<uint32_t>(std::max(width - 12, 1)));
    const int32_t cursorY = static_cast<int32_t>((frame * 23) % static_cast<uint32_t>(std::max(height - 12, 1)));
    // Drawn last so that the window and clock cannot cover it; the black square inside leaves a
    // 2-pixel white border.
    synth_fillRect(image, pitch, width, height, cursorX, cursorY, 12, 12, 0xffffff);
    synth_fillRect(image, pitch, width, height, cursorX + 2, cursorY + 2, 8, 8, 0x000000);
}

namespace {

SyntheticScreen* synthOf(void* screen)
{
    return static_cast<SyntheticScreen*>(screen);
}

void* synth_open(const CaptureSourceSpec* sourceSpec, char* cause)
{
    // The braces zero the struct, so the first read paints frame 0 and releasing an image that was
    // never made frees null.
    SyntheticScreen* synth = new (std::nothrow) SyntheticScreen{};
    if (synth == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "synthetic screen: out of memory");
        return nullptr;
    }
    synth->width = sourceSpec->width;
    synth->height = sourceSpec->height;
    return synth;
}

int32_t synth_getScreenSize(void* screen, int32_t* width, int32_t* height, char* cause)
{
    SyntheticScreen* synth = synthOf(screen);
    // With sides of at most 8192, the image takes at most 268435456 bytes and the int32_t pitch
    // cannot overflow.
    if (synth->width <= 0 || synth->height <= 0 || synth->width > SYNTH_MAX_SIDE ||
        synth->height > SYNTH_MAX_SIDE) {
        snprintf(cause, CAPTURE_CAUSE_SIZE,
                 "synthetic screen size %dx%d is outside 1x1 to %dx%d", synth->width,
                 synth->height, SYNTH_MAX_SIDE, SYNTH_MAX_SIDE);
        return 0;
    }
    *width = synth->width;
    *height = synth->height;
    return 1;
}

int32_t synth_createReader(void*, char*)
{
    return 1;
}

int32_t synth_createImage(void* screen, int32_t width, int32_t height, char* cause)
{
    SyntheticScreen* synth = synthOf(screen);
    synth->image = capture_allocImage(width, height, "synthetic screen", cause);
    return synth->image != nullptr ? 1 : 0;
}

int32_t synth_read(void* screen)
{
    SyntheticScreen* synth = synthOf(screen);
    // Uses the stored size for the pitch, so the image must have been created with the size
    // synth_getScreenSize reported.
    capture_syntheticRender(synth->image, synth->width * 4, synth->width,
                            synth->height, synth->frame);
    ++synth->frame;
    return 1;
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
    free(synthOf(screen)->image);
    // Cleared so that a repeated release does not free the buffer twice.
    synthOf(screen)->image = nullptr;
}

void synth_releaseReader(void*) {}

void synth_close(void* screen)
{
    // Does not free the image; synth_releaseImage has to run first.
    delete synthOf(screen);
}

const char* synth_describe(void*)
{
    return "synthetic screen";
}

}  // namespace

// Filled by position, so the order must follow CaptureSourceOps. Members after describe keep their
// defaults; with readArea null, read() repaints the whole image.
const CaptureSourceOps captureSyntheticSource = {
    "synthetic",        synth_open,          synth_getScreenSize, synth_createReader,
    synth_createImage,  synth_read,          synth_lock,          synth_unlock,
    synth_releaseImage, synth_releaseReader, synth_close,         synth_describe,
};
