// The picture the Wayland pattern client shows, shared by the client and the
// tests that check what a screen source read.  Every channel changes from
// one pixel to the next in both directions, each by its own step and with
// its own mix of x and y, so that a row or column read one off, a mirrored
// picture, or two channels swapped all give wrong colours.  Each variant
// shifts the three channels by different amounts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0xRRGGBB of pixel (x, y) of the given variant (0, 1, 2, ...).
static inline uint32_t vltest_patternPixel(int x, int y, int variant)
{
    const uint32_t r = (uint32_t)(x * 3 + y + variant * 37) & 0xffu;
    const uint32_t g = (uint32_t)(y * 5 + x * 2 + variant * 71) & 0xffu;
    const uint32_t b = (uint32_t)(x * 7 + y * 11 + variant * 113) & 0xffu;
    return (r << 16) | (g << 8) | b;
}

#ifdef __cplusplus
}
#endif
