// The change list of a screen: the rectangles that changed since the last
// look.  The capture gathers it and the engine consumes it; this header is
// all the engine needs of the capture's types.
#pragma once

#include <cstdint>

// Rectangle of the screen image: left and top are 0.
struct CaptureRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// What changed on the screen since the last look: a few rectangles (merged
// when more arrive than fit), or "unknown" when the source cannot tell and
// the whole picture must be compared.
constexpr int32_t CAPTURE_MAX_CHANGES = 16;
struct CaptureChanges {
    int32_t unknown;
    int32_t count;
    CaptureRect rects[CAPTURE_MAX_CHANGES];
};

// Adds a rectangle (right and bottom exclusive; empty ones are ignored).
// When the list is full the rectangle is merged into the one whose bounding
// box grows least, so that the list always covers every change.
void capture_addChange(CaptureChanges* changes, const CaptureRect& rect);
