// How often a source that must ask for the pointer's position (the X
// display) reads it.  Moves made through an input device are announced as
// raw motion events, which start a read at once; moves that no device made
// (a warp) are found only by polling.  So the position is polled fast while
// the pointer moves, and slowly while it stands still, where each poll
// would only cost a round trip.
#pragma once

#include <cstdint>

// The poll's period while the pointer moves: the engine's update cap.
constexpr int32_t CAPTURE_POINTER_FAST_MS = 16;
// The poll's period while the pointer stands still: how late a warp of a
// still pointer may be seen.
constexpr int32_t CAPTURE_POINTER_SLOW_MS = 500;
// The fast poll goes on this long after the last move.
constexpr int32_t CAPTURE_POINTER_HOLD_MS = 500;
// Passes that are no tick read the position at most this often; the fast
// poll takes the moves in between (a mouse may report a thousand times a
// second).
constexpr int32_t CAPTURE_POINTER_MIN_READ_MS = 4;

struct CapturePointerPace {
    int64_t lastMoveMs;  // the last raw motion or seen move
    int64_t lastReadMs;  // the last read of the position
    int32_t moving;      // lastMoveMs is valid
    int32_t read;        // lastReadMs is valid
};

// One pass over the source's news at nowMs: `ticked` when the poll's timer
// expired, `motion` when raw motion events came.  Returns 1 when the
// position is to be read now: on a tick; on raw motion, and while the
// pointer moves on any pass, but at most every CAPTURE_POINTER_MIN_READ_MS.
int32_t capture_pointerPaceWantsRead(CapturePointerPace* pace, int64_t nowMs, int32_t ticked,
                                     int32_t motion);
// The position was read at nowMs; `moved` when it differed from the last.
void capture_pointerPaceRead(CapturePointerPace* pace, int64_t nowMs, int32_t moved);
// The poll's period from nowMs on: CAPTURE_POINTER_FAST_MS while the last
// move lies less than CAPTURE_POINTER_HOLD_MS back, else
// CAPTURE_POINTER_SLOW_MS.
int32_t capture_pointerPacePeriod(const CapturePointerPace& pace, int64_t nowMs);
