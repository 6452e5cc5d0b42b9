// Lossy while moving, for a viewer that takes zlib or raw rectangles: the
// areas of its display that are in motion (changed in most of the recent
// updates, as part of a large region) are sent reduced before compression
// when its measured throughput cannot carry them exact at the rate the
// screen changes; the step is chosen from that budget and goes back to
// finer steps as soon as the link allows.  Small changes and areas at rest
// always go exact, and every area sent reduced is sent again exact once it
// has stood still (the engine lists it with the areas sent as JPEG, whose
// lossless refresh does that).
//
// One record per viewer.  The engine tells it what each update changes,
// asks it to reduce a rectangle's pixels as they are staged, and tells it
// what the viewer's socket takes.
#pragma once

#include <cstdint>
#include <vector>

#include "vnc/vnc_motion.h"
#include "vnc/vnc_rate.h"
#include "vnc/vnc_rect.h"
#include "vnc/vnc_reduce.h"

struct ClientPixelFormat;

struct VncLossy {
    bool ready = false;    // set up for the display below
    bool enabled = false;  // the viewer's encoding may be reduced, and the server allows it
    int32_t width = 0;     // the virtual display
    int32_t height = 0;
    VncMotion motion{};
    VncRate rate{};
    uint64_t bytesTaken = 0;  // all bytes the viewer's socket accepted
    int32_t step = 0;         // the reduction of this update (0: exact)
    // What the areas in motion took in the latest update that had any, and
    // at which step.
    int64_t motionBytes = 0;
    int32_t motionStep = 0;
    int64_t updateMotionBytes = 0;  // summed while an update is made
    // What the areas in motion took when last sent at each step (0: not
    // yet), so that the choice goes by what this picture really takes.
    int64_t bytesAtStep[VNC_REDUCE_STEPS] = {};
    bool updateFull = false;  // the update leaving filled the socket once
    // The step the last line about it named, and when (one a second).
    int32_t reportedStep = 0;
    uint32_t reportedMs = 0;
    bool reported = false;
    std::vector<uint8_t> changed;   // scratch: tiles this update changes
    std::vector<uint8_t> inMotion;  // tiles in motion after this update
};

// Whether areas in motion may be sent reduced at all (false: --lossless,
// every update exact).  For the whole process; true by default.
void vnc_setLossyAllowed(bool allowed);
bool vnc_lossyAllowed();

// Sets the record up for a display of width x height; enabled says whether
// this viewer's rectangles may be reduced (zlib or raw, and allowed).
void vnc_lossyStart(VncLossy* lossy, int32_t width, int32_t height, bool enabled);

// An update is being made from the rectangles changed: notes them for the
// motion and chooses the step from the viewer's throughput and the rate
// the screen changes at (framesPerSecond; 0 when unknown).
void vnc_lossyNoteUpdate(VncLossy* lossy, const std::vector<VncRect>& changed, int64_t nowMs,
                         int32_t framesPerSecond);

// Reduces, at the step of this update, the parts of rectangle r that are in
// motion, in pixels (r's pixels in format, rows stride bytes apart), and
// appends those it reduced to *reduced (none at step 0).  Returns whether
// any of r is in motion: its bytes then count for the choice of the step
// (vnc_lossyNoteMotionBytes).
bool vnc_lossyReduce(VncLossy* lossy, const ClientPixelFormat& format, const VncRect& r,
                     uint8_t* pixels, int32_t stride, std::vector<VncRect>* reduced);

// Whether any of rectangle r is in motion after the latest update noted
// (whatever the viewer's encoding: Tight sends JPEG only there).
bool vnc_lossyInMotion(const VncLossy& lossy, const VncRect& r);

// A rectangle that was reduced took bytes on the wire (counted for the
// next choice of step); vnc_lossyNoteUpdate starts the count afresh.
void vnc_lossyNoteMotionBytes(VncLossy* lossy, int64_t bytes);

// The viewer's socket took bytes more (full: it took less than it was
// given, so the link is what limits); sock is read for what it still holds.
void vnc_lossyNoteSent(VncLossy* lossy, int32_t sock, int64_t bytes, bool full, int64_t nowUs);

// The viewer's queue has emptied: the next update starts afresh for the
// throughput.
void vnc_lossyNoteQueueEmpty(VncLossy* lossy);
