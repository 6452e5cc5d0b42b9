// Where the latency scenes put their markers and how a marker's colour
// carries its sequence number.  Shared by the scene program (which draws on a
// 1920 x 1080 screen) and the probe (which looks for the markers in a viewer's
// framebuffer, scaled when the mirror scales).
//
// The screen looks like a desktop: a gradient wallpaper (which compresses
// about as badly as a photo does) with a flat terminal window on the left,
// where the typing scene types.  The video area and the quiet marker lie on
// the wallpaper.
//
// A marker is a solid rectangle of one colour: red LATENCY_TAG_RED marks it
// as a marker, green and blue hold the sequence number modulo 65536.  Nothing
// else a scene draws has that red value at a marker's position.
#pragma once

#include <cstdint>
#include <cstring>

enum LatencyScene {
    LATENCY_QUIET,
    LATENCY_TYPING,
    LATENCY_VIDEO,
    LATENCY_STILL,
    LATENCY_FULL_VIDEO,
    LATENCY_POINTER,
    LATENCY_NONE
};

constexpr int LATENCY_SCREEN_W = 1920;
constexpr int LATENCY_SCREEN_H = 1080;
constexpr uint32_t LATENCY_TAG_RED = 0xA5;
constexpr uint32_t LATENCY_TERMINAL_COLOUR = 0x303840;  // 0xRRGGBB

struct LatencyRect {
    int x, y, w, h;
};

struct LatencyPoint {
    int x, y;
};

// quiet: one 16 x 16 square, redrawn once a second.
constexpr LatencyRect LATENCY_QUIET_MARK = {1300, 760, 16, 16};

// typing: 8 x 16 cells along lines of LATENCY_TYPING_COLS, one every 100 ms;
// after LATENCY_TYPING_LINES lines (400 s) the text starts again at the top.
constexpr int LATENCY_TYPING_X = 64;
constexpr int LATENCY_TYPING_Y = 64;
constexpr int LATENCY_TYPING_COLS = 100;
constexpr int LATENCY_TYPING_LINES = 40;
constexpr int LATENCY_TYPING_LINE_STEP = 24;
constexpr LatencyRect LATENCY_TERMINAL = {LATENCY_TYPING_X - 8, LATENCY_TYPING_Y - 8,
                                          LATENCY_TYPING_COLS * 8 + 16,
                                          LATENCY_TYPING_LINES* LATENCY_TYPING_LINE_STEP + 8};

inline LatencyRect latency_typingCell(uint32_t seq)
{
    const uint32_t cell = seq % (LATENCY_TYPING_COLS * LATENCY_TYPING_LINES);
    return {LATENCY_TYPING_X + static_cast<int>(cell % LATENCY_TYPING_COLS) * 8,
            LATENCY_TYPING_Y +
                static_cast<int>(cell / LATENCY_TYPING_COLS) * LATENCY_TYPING_LINE_STEP,
            8, 16};
}

// video: a 640 x 360 area repainted 25 times a second; the frame number is a
// 32 x 32 marker in its top left corner.
constexpr LatencyRect LATENCY_VIDEO_AREA = {1040, 200, 640, 360};
constexpr LatencyRect LATENCY_VIDEO_MARK = {1040, 200, 32, 32};

// fullvideo: the whole screen repainted 30 times a second with a moving,
// grainy picture (latency_fullVideoPixel) that repeats every
// LATENCY_FULL_VIDEO_LOOP frames; the frame number is a 32 x 32 marker.
constexpr int LATENCY_FULL_VIDEO_LOOP = 30;
constexpr LatencyRect LATENCY_FULL_VIDEO_MARK = {64, 64, 32, 32};

// pointer: the pointer moves LATENCY_POINTER_STEP pixels to the right 100
// times a second along a line on the wallpaper, LATENCY_POINTER_POSITIONS
// places long, then starts again at its left end.  The pointer is a solid
// 16 x 16 square of LATENCY_POINTER_COLOUR with its hotspot at the top
// left, so a viewer finds its left edge on the line's row and from it the
// move's sequence number modulo the positions.  Meant for 1:1 mirrors.
constexpr int LATENCY_POINTER_X = 1000;
constexpr int LATENCY_POINTER_Y = 900;
constexpr int LATENCY_POINTER_STEP = 2;
constexpr int LATENCY_POINTER_POSITIONS = 400;
constexpr int LATENCY_POINTER_SIZE = 16;
constexpr uint32_t LATENCY_POINTER_COLOUR = LATENCY_TAG_RED << 16 | 0x1234;

inline LatencyPoint latency_pointerAt(uint32_t seq)
{
    return {LATENCY_POINTER_X +
                static_cast<int>(seq % LATENCY_POINTER_POSITIONS) * LATENCY_POINTER_STEP,
            LATENCY_POINTER_Y};
}

// The wallpaper's colour (0xRRGGBB) at a screen pixel; its red stays below
// LATENCY_TAG_RED.
inline uint32_t latency_wallpaper(int x, int y)
{
    const uint32_t r = 40 + static_cast<uint32_t>(x) * 90 / LATENCY_SCREEN_W;
    const uint32_t g = 70 + static_cast<uint32_t>(y) * 110 / LATENCY_SCREEN_H;
    const uint32_t b = 120 + static_cast<uint32_t>(x + 2 * y) % 97;
    return r << 16 | g << 8 | b;
}

// The framebuffer pixel a viewer of viewW x viewH looks at for a rectangle
// given in screen coordinates: its centre, scaled.  A mirror that scales by
// nearest neighbour shows the rectangle there as long as the rectangle is at
// least two screen pixels larger than a scaling step in each direction.
inline LatencyPoint latency_centreInView(const LatencyRect& r, int viewW, int viewH)
{
    return {static_cast<int>(static_cast<int64_t>(r.x + r.w / 2) * viewW / LATENCY_SCREEN_W),
            static_cast<int>(static_cast<int64_t>(r.y + r.h / 2) * viewH / LATENCY_SCREEN_H)};
}

inline uint32_t latency_markColour(uint32_t seq) { return LATENCY_TAG_RED << 16 | (seq & 0xFFFF); }

// The sequence number (modulo 65536) of a marker colour, or -1 when the
// colour is no marker.
inline int32_t latency_markSeq(uint32_t rgb)
{
    if ((rgb >> 16 & 0xFF) != LATENCY_TAG_RED)
        return -1;
    return static_cast<int32_t>(rgb & 0xFFFF);
}

// How often a scene draws its next marker, in nanoseconds; 0 for a scene
// that draws nothing (still).
inline int64_t latency_scenePeriodNs(LatencyScene scene)
{
    switch (scene) {
    case LATENCY_QUIET:
        return 1000000000;  // once a second
    case LATENCY_TYPING:
        return 100000000;  // ten glyphs a second
    case LATENCY_VIDEO:
        return 40000000;  // 25 frames a second
    case LATENCY_FULL_VIDEO:
        return 33333333;  // 30 frames a second
    case LATENCY_POINTER:
        return 10000000;  // 100 moves a second
    default:
        return 0;
    }
}

// Pixel (x, y) of the video area in frame `frame` (0xRRGGBB): 8 x 8 blocks
// whose colours change with every frame, over a gradient that moves, so
// that consecutive frames differ everywhere and compress about as well as a
// busy picture does.
inline uint32_t latency_videoPixel(int x, int y, uint32_t frame)
{
    uint32_t h = (static_cast<uint32_t>(x / 8) * 73856093u) ^
                 (static_cast<uint32_t>(y / 8) * 19349663u) ^ (frame * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const uint32_t r = (h & 0x3F) + ((x + frame * 4) & 0x7F);
    const uint32_t g = (h >> 8 & 0x3F) + ((y + frame * 2) & 0x7F);
    const uint32_t b = (h >> 16 & 0x7F) + 0x40;
    return r << 16 | g << 8 | b;
}

// The markers of the video scenes survive lossy compression (JPEG): red
// within LATENCY_VIDEO_TAG_SLACK of LATENCY_TAG_RED tags them, green and blue
// carry 4 bits each of the frame number (modulo 256) in the middle of a
// 16-level step, so an error of up to 7 per channel reads back the same.
// The video scenes draw the marker into the frame itself, so the marker's
// place never shows a picture without one.
constexpr uint32_t LATENCY_VIDEO_TAG_SLACK = 12;

inline uint32_t latency_videoMarkColour(uint32_t seq)
{
    return LATENCY_TAG_RED << 16 | ((seq >> 4 & 0xF) << 4 | 8) << 8 | ((seq & 0xF) << 4 | 8);
}

// The frame number modulo 256 of a video marker colour, or -1 when the
// colour is no video marker.
inline int32_t latency_videoMarkSeq(uint32_t rgb)
{
    const uint32_t r = rgb >> 16 & 0xFF;
    if (r + LATENCY_VIDEO_TAG_SLACK < LATENCY_TAG_RED ||
        r > LATENCY_TAG_RED + LATENCY_VIDEO_TAG_SLACK)
        return -1;
    return static_cast<int32_t>((rgb >> 8 & 0xF0) | (rgb >> 4 & 0x0F));
}

// Pixel (x, y) of frame `frame` of the full-screen video (0xRRGGBB): smooth
// colour waves that move by one period per loop, with 4 bits of grain per
// channel, as a filmed picture has.  Red stays below the marker tag.
inline uint32_t latency_fullVideoPixel(int x, int y, uint32_t frame)
{
    const uint32_t f = frame % LATENCY_FULL_VIDEO_LOOP;
    const uint32_t shift = f * 512 / LATENCY_FULL_VIDEO_LOOP;
    auto wave = [](uint32_t v) {  // a triangle wave, 0..255, period 512
        v &= 511;
        return v < 256 ? v : 511 - v;
    };
    const uint32_t ux = static_cast<uint32_t>(x);
    const uint32_t uy = static_cast<uint32_t>(y);
    uint32_t h = (ux * 73856093u) ^ (uy * 19349663u) ^ (f * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const uint32_t r = (wave(ux / 2 + shift) + wave(uy / 2 + 2 * shift)) / 4 + (h & 0xF);
    const uint32_t g = (wave((ux + uy) / 3 + 512 - shift) + wave(uy + shift)) / 3 + (h >> 8 & 0xF);
    const uint32_t b = wave(ux / 3 + 3 * uy / 4 + 3 * shift) * 3 / 4 + (h >> 16 & 0xF);
    return r << 16 | g << 8 | b;
}

// What the screen shows once a video scene has drawn its last frame `seq`
// (0xRRGGBB at screen pixel x, y); 0 for the other scenes.
inline uint32_t latency_finalVideoPixel(LatencyScene scene, int x, int y, uint32_t seq)
{
    auto in = [&](const LatencyRect& r) {
        return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
    };
    if (scene == LATENCY_FULL_VIDEO) {
        if (in(LATENCY_FULL_VIDEO_MARK))
            return latency_videoMarkColour(seq);
        return latency_fullVideoPixel(x, y, seq);
    }
    if (scene != LATENCY_VIDEO)
        return 0;
    if (in(LATENCY_VIDEO_MARK))
        return latency_videoMarkColour(seq);
    if (in(LATENCY_VIDEO_AREA))
        return latency_videoPixel(x - LATENCY_VIDEO_AREA.x, y - LATENCY_VIDEO_AREA.y, seq);
    if (in(LATENCY_TERMINAL))
        return LATENCY_TERMINAL_COLOUR;
    return latency_wallpaper(x, y);
}

inline LatencyScene latency_sceneByName(const char* name)
{
    if (std::strcmp(name, "quiet") == 0)
        return LATENCY_QUIET;
    if (std::strcmp(name, "typing") == 0)
        return LATENCY_TYPING;
    if (std::strcmp(name, "video") == 0)
        return LATENCY_VIDEO;
    if (std::strcmp(name, "still") == 0)
        return LATENCY_STILL;
    if (std::strcmp(name, "fullvideo") == 0)
        return LATENCY_FULL_VIDEO;
    if (std::strcmp(name, "pointer") == 0)
        return LATENCY_POINTER;
    return LATENCY_NONE;
}
