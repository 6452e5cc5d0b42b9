// A rectangle of the framebuffer in pixels: the top-left corner and the size.
#pragma once

#include <cstdint>

struct VncRect {
    int32_t x, y, width, height;
};
