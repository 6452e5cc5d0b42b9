// A deterministic moving picture standing in for the screen: it provides
// capture_getSize and capture_grab (capture/capture.h) for programs and
// tests that run the server without a display.
//
// The picture at step n is a pure function of the size and n: a colour
// gradient over the whole frame, a white square that moves one step to the
// right per frame step, and a band of stripes whose phase follows n.
#pragma once

#include <cstdint>

// Size of the picture; call before the server starts.  Defaults: 1024 x 768.
void testFrame_setSize(int32_t width, int32_t height);

// Grabs advance the picture by one step every stepMs milliseconds of the
// monotonic clock; 0 freezes it (the step then changes only through
// testFrame_setStep).
void testFrame_setStepInterval(int32_t stepMs);
void testFrame_setStep(int32_t step);

// Draws step n of the picture into buffer (width x height pixels of 4 bytes:
// blue, green, red, unused).
void testFrame_draw(uint8_t* buffer, int32_t width, int32_t height, int32_t step);

// Releases the capture buffer.
void testFrame_release();
