// Screen capture: the capture buffer, the grab of the captured window and
// the timer that drives the service loop.
#pragma once

#include <cstdint>

// Writes the size of the captured picture (captureWidth, captureHeight).
void capture_getSize(int32_t* widthOut, int32_t* heightOut);

// Copies the current window of the screen into the capture buffer and
// returns the buffer (the same pointer on every path).
uint8_t* capture_grab();
