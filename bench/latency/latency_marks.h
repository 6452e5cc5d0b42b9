// Where the latency scenes put their markers and how a marker's colour
// carries its sequence number.  Shared by the scene program (which draws on a
// 1920 x 1080 screen) and the probe (which looks for the markers in a viewer's
// framebuffer, scaled when the mirror scales).
//
// A marker is a solid rectangle of one colour: red LATENCY_TAG_RED marks it
// as a marker, green and blue hold the sequence number modulo 65536.  Nothing
// else a scene draws has that red value at a marker's position.
#pragma once

#include <cstdint>
#include <cstring>

enum LatencyScene { LATENCY_QUIET, LATENCY_TYPING, LATENCY_VIDEO, LATENCY_STILL, LATENCY_NONE };

constexpr int LATENCY_SCREEN_W = 1920;
constexpr int LATENCY_SCREEN_H = 1080;
constexpr uint32_t LATENCY_TAG_RED = 0xA5;
constexpr uint32_t LATENCY_BACKGROUND = 0x303840;  // 0xRRGGBB

struct LatencyRect {
    int x, y, w, h;
};

// quiet: one 16 x 16 square, redrawn once a second.
constexpr LatencyRect LATENCY_QUIET_MARK = {400, 300, 16, 16};

// typing: 8 x 16 cells along lines of LATENCY_TYPING_COLS, one every 100 ms;
// after LATENCY_TYPING_LINES lines the text starts again at the top.
constexpr int LATENCY_TYPING_X = 64;
constexpr int LATENCY_TYPING_Y = 64;
constexpr int LATENCY_TYPING_COLS = 200;
constexpr int LATENCY_TYPING_LINES = 40;
constexpr int LATENCY_TYPING_LINE_STEP = 24;

inline LatencyRect latency_typingCell(uint32_t seq)
{
    const uint32_t cell = seq % (LATENCY_TYPING_COLS * LATENCY_TYPING_LINES);
    return {LATENCY_TYPING_X + static_cast<int>(cell % LATENCY_TYPING_COLS) * 8,
            LATENCY_TYPING_Y + static_cast<int>(cell / LATENCY_TYPING_COLS) * LATENCY_TYPING_LINE_STEP,
            8, 16};
}

// video: a 640 x 360 area repainted 25 times a second; the frame number is a
// 32 x 32 marker in its top left corner.
constexpr LatencyRect LATENCY_VIDEO_AREA = {320, 240, 640, 360};
constexpr LatencyRect LATENCY_VIDEO_MARK = {320, 240, 32, 32};

inline uint32_t latency_markColour(uint32_t seq)
{
    return LATENCY_TAG_RED << 16 | (seq & 0xFFFF);
}

// The sequence number (modulo 65536) of a marker colour, or -1 when the
// colour is no marker.
inline int32_t latency_markSeq(uint32_t rgb)
{
    if ((rgb >> 16 & 0xFF) != LATENCY_TAG_RED)
        return -1;
    return static_cast<int32_t>(rgb & 0xFFFF);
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
    return LATENCY_NONE;
}
